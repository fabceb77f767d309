// Asio's compiled parts, built once here instead of in every file that includes Asio.
#include <boost/asio/impl/src.hpp>
