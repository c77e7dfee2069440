/*
 * Keeps one token in process memory and, when a Secret Service could be opened, in that service's
 * default collection too. The constructor decides once which of the two applies: a step that fails
 * leaves the service pointer null, and from then on load and save work on memory alone. Load
 * answers from memory first and fills it from the service, while save writes memory before the
 * service, so both share one cached copy.
 */
#include "parly_platform/desktop/linux/portal_restore_token.h"

#include <libsecret/secret.h>

#include <cstring>

#include "common/env.h"

namespace parly::platform {

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
// Every Secret Service call gives up after this long (an unanswered call would hold the caller).
constexpr int kCallTimeoutMs = 5000;

// With SECRET_SCHEMA_NONE the schema name is part of the match, so a token stored under one name
// is not found under another. The zeroed rest of the attribute array ends the list.
const SecretSchema* tokenSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.parly.PortalRestoreToken";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"portal", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The table has no free functions because key and value are string literals; the caller drops the
// table itself with g_hash_table_unref.
GHashTable* tokenAttributes() {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("portal"), const_cast<char*>("remote-desktop"));
  return attributes;
}

// Whether the bus has the name, or starts it on demand (a desktop's keyring usually is).
bool nameOnBus(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  // GLib writes a gboolean, which is as wide as an int, so a bool here would be overrun.
  gboolean has = FALSE;
  g_variant_get(owned, "(b)", &has);
  g_variant_unref(owned);
  if (has) return true;
  GVariant* names = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  GVariantIter* iter = nullptr;
  // Borrowed from the reply through "&s", so the comparison has to finish before names is
  // released.
  const char* each = nullptr;
  bool found = false;
  g_variant_get(names, "(as)", &iter);
  while (!found && g_variant_iter_next(iter, "&s", &each)) found = std::strcmp(each, name) == 0;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

}  // namespace

struct SecretServiceRestoreTokenStore::State {
  // The process's session bus connection, held while the store lives; the bus closing must not end
  // the program, as GLib's default for it would.
  GDBusConnection* bus = nullptr;
  SecretService* service = nullptr;
  std::optional<std::string> memory;

  ~State() {
    if (service) g_object_unref(service);
    if (bus) g_object_unref(bus);
  }
};

SecretServiceRestoreTokenStore::SecretServiceRestoreTokenStore() : state_(std::make_unique<State>()) {
  // Without the variable GLib would look for a bus by other means, so the store settles for memory
  // before asking it.
  const auto address = common::env_text("DBUS_SESSION_BUS_ADDRESS");
  if (!address || address->empty()) return;
  GError* error = nullptr;
  state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) {
    g_error_free(error);
    state_->bus = nullptr;
    return;
  }
  g_dbus_connection_set_exit_on_close(state_->bus, FALSE);
  if (!nameOnBus(state_->bus, kSecretsName)) return;
  state_->service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
  if (error) {
    g_error_free(error);
    state_->service = nullptr;
    return;
  }
  g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(state_->service), kCallTimeoutMs);
}

SecretServiceRestoreTokenStore::~SecretServiceRestoreTokenStore() = default;

bool SecretServiceRestoreTokenStore::secretService() const {
  return state_->service != nullptr;
}

std::optional<std::string> SecretServiceRestoreTokenStore::load() {
  // A miss is not remembered: while memory is empty, the next call asks the service again.
  if (state_->memory || !state_->service) return state_->memory;
  GHashTable* attributes = tokenAttributes();
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_sync(state_->service, tokenSchema(), attributes, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) g_error_free(error);
  // Null stands for a failed lookup as well as for no match.
  if (!value) return std::nullopt;
  const char* text = secret_value_get_text(value);
  // Copied before the value is released; an empty secret counts as no token.
  if (text && *text) state_->memory = std::string(text);
  secret_value_unref(value);
  return state_->memory;
}

bool SecretServiceRestoreTokenStore::save(const std::string& token) {
  // Set first, so load returns the new token in this process even when storing it fails.
  state_->memory = token;
  if (!state_->service) return false;
  GHashTable* attributes = tokenAttributes();
  SecretValue* value = secret_value_new(token.c_str(), static_cast<gssize>(token.size()), "text/plain");
  GError* error = nullptr;
  const bool stored = secret_service_store_sync(state_->service, tokenSchema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                "Parly: the desktop's leave to type keys", value, nullptr, &error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  if (error) g_error_free(error);
  return stored && !error;
}

}  // namespace parly::platform
