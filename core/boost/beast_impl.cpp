// Beast's compiled parts, built once here instead of in every file that includes Beast.
#include <boost/beast/src.hpp>
