/*
 * Keeps, finds and deletes link passwords in the desktop keyring through libsecret's blocking
 * calls. Opening first checks that a session bus is named, then that a service answers, and
 * returns null if either fails. Once open, the vault's methods share one flag: the first failed
 * call clears it and logs the reason, and from then on each method returns at once without
 * touching the bus.
 */
#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "base/log.h"

namespace wendrill {
namespace wc = wendrill_core;

namespace {

// The static gives the schema one address that stays valid for all calls, and it is built once
// even when threads race to the first use.
const SecretSchema* link_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};  // the attribute list ends at the first unnamed one
    s.name = "org.wendrill.LinkPassword";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"job", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// GLib wants the error pointer null on entry and leaves a set error to the caller to free, so each
// call gets a fresh slot that frees it on any return path.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

class SecretServiceVault final : public wc::SecretVault {
 public:
  bool keep(const wc::Uuid& job, const std::string& password) override {
    if (!answering_) return false;
    const std::string id = job.to_string();
    ErrorSlot e;
    const gboolean ok = secret_password_store_sync(link_schema(), SECRET_COLLECTION_DEFAULT, "Wendrill download link",
                                                   password.c_str(), nullptr, &e.error, "job", id.c_str(), nullptr);
    if (!ok) stopped(e.text());
    return ok;
  }

  std::optional<std::string> find(const wc::Uuid& job) override {
    if (!answering_) return std::nullopt;
    const std::string id = job.to_string();
    ErrorSlot e;
    gchar* found = secret_password_lookup_sync(link_schema(), nullptr, &e.error, "job", id.c_str(), nullptr);
    // A null result without an error means that no item has this job's id: the vault stays in use.
    // Only a real error switches it off.
    if (e.error) stopped(e.text());
    if (!found) return std::nullopt;
    std::string password(found);
    // The password is copied out first, because this call wipes and frees libsecret's buffer.
    secret_password_free(found);
    return password;
  }

  void forget(const wc::Uuid& job) override {
    if (!answering_) return;
    const std::string id = job.to_string();
    ErrorSlot e;
    secret_password_clear_sync(link_schema(), nullptr, &e.error, "job", id.c_str(), nullptr);
    if (e.error) stopped(e.text());
  }

 private:
  void stopped(const std::string& why) {
    // The exchange hands the old value to one caller only, so calls that fail at the same moment
    // log a single warning. Nothing sets the flag back to true in this vault.
    if (answering_.exchange(false)) {
      wc::logger("wendrill")
          ->warn(wc::with_fields("the keyring stopped answering; passwords of links are kept in memory only", "reason",
                                 why));
    }
  }

  std::atomic<bool> answering_{true};
};

// GLib would start a bus of its own (dbus-launch) when none is named; no service could
// answer there.
bool session_bus_named() {
  // A set but empty variable counts as missing, and the bus socket in the runtime folder is tried
  // next.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  const std::string socket = std::string(runtime) + "/bus";
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

}  // namespace

std::shared_ptr<wc::SecretVault> open_secret_service() {
  auto log = wc::logger("wendrill");
  if (!session_bus_named()) {
    log->info("no session bus: passwords of links are kept in memory only");
    return nullptr;
  }
  ErrorSlot e;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
  if (!service) {
    log->info(wc::with_fields("no keyring answers: passwords of links are kept in memory only", "reason", e.text()));
    return nullptr;
  }
  // The service was fetched only to learn whether one answers; the vault's calls pass no service
  // of their own.
  g_object_unref(service);
  return std::make_shared<SecretServiceVault>();
}

}  // namespace wendrill
