/*
 * libpq's static archive refers to GSSAPI and LDAP functions, for which
 * Debian ships no static archives. The plug-in never uses either: it asks
 * for gssencmode=disable and never names an LDAP service look-up. These
 * stand-ins satisfy the link and fail every call, so that a server asking
 * for GSSAPI authentication gets a clean error from libpq instead of a
 * crash. Linked only into the statically linked (portable) executables.
 *
 * The types are the C ABI of the real functions (the headers are not
 * installed here): OM_uint32 is a 32-bit unsigned integer and every other
 * GSSAPI handle is a pointer.
 */
#include <stddef.h>
#include <stdint.h>

typedef uint32_t OM_uint32;
typedef struct {
  size_t length;
  void* value;
} gss_buffer_desc;

/* GSS_S_FAILURE: a routine error, no supplementary bits. */
#define CORVANE_GSS_S_FAILURE (((OM_uint32)13) << 16)

void* GSS_C_NT_HOSTBASED_SERVICE = NULL;

static OM_uint32 unavailable(OM_uint32* minor) {
  if (minor != NULL) *minor = 0;
  return CORVANE_GSS_S_FAILURE;
}

OM_uint32 gss_acquire_cred(OM_uint32* minor, void* a, OM_uint32 b, void* c, int d, void* e, void* f,
                           void* g) {
  return unavailable(minor);
}
OM_uint32 gss_delete_sec_context(OM_uint32* minor, void* a, void* b) { return unavailable(minor); }
OM_uint32 gss_import_name(OM_uint32* minor, void* a, void* b, void* c) {
  return unavailable(minor);
}
OM_uint32 gss_init_sec_context(OM_uint32* minor, void* a, void* b, void* c, void* d, OM_uint32 e,
                               OM_uint32 f, void* g, void* h, void* i, void* j, void* k, void* l) {
  return unavailable(minor);
}
OM_uint32 gss_release_cred(OM_uint32* minor, void* a) { return unavailable(minor); }
OM_uint32 gss_release_name(OM_uint32* minor, void* a) { return unavailable(minor); }
OM_uint32 gss_unwrap(OM_uint32* minor, void* a, void* b, void* c, void* d, void* e) {
  return unavailable(minor);
}
OM_uint32 gss_wrap(OM_uint32* minor, void* a, int b, OM_uint32 c, void* d, void* e, void* f) {
  return unavailable(minor);
}
OM_uint32 gss_wrap_size_limit(OM_uint32* minor, void* a, int b, OM_uint32 c, OM_uint32 d,
                              OM_uint32* e) {
  return unavailable(minor);
}

/* libpq prints whatever this returns without checking the status, so it
 * always hands back a message of its own (never freed: see below). */
static char not_built_in[] = "GSSAPI is not available in this build";

OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int type, void* mech,
                             OM_uint32* message_context, gss_buffer_desc* status_string) {
  if (message_context != NULL) *message_context = 0;
  if (status_string != NULL) {
    status_string->length = sizeof(not_built_in) - 1;
    status_string->value = not_built_in;
  }
  if (minor != NULL) *minor = 0;
  return 0;
}
OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_desc* buffer) {
  if (buffer != NULL) {
    buffer->length = 0;
    buffer->value = NULL;
  }
  if (minor != NULL) *minor = 0;
  return 0;
}

/* LDAP: ldap_init failing makes libpq report that it could not create an
 * LDAP structure; nothing after it is reached. */
void* ldap_init(const char* host, int port) { return NULL; }
char* ldap_err2string(int error) { return (char*)"LDAP is not available in this build"; }
int ldap_set_option(void* ld, int option, const void* value) { return -1; }
int ldap_simple_bind(void* ld, const char* who, const char* password) { return -1; }
int ldap_search_st(void* ld, const char* base, int scope, const char* filter, char** attrs,
                   int attrsonly, void* timeout, void** result) {
  return -1;
}
int ldap_result(void* ld, int msgid, int all, void* timeout, void** result) { return -1; }
int ldap_count_entries(void* ld, void* chain) { return -1; }
void* ldap_first_entry(void* ld, void* chain) { return NULL; }
void** ldap_get_values_len(void* ld, void* entry, const char* target) { return NULL; }
int ldap_value_free_len(void** values) { return 0; }
int ldap_msgfree(void* message) { return 0; }
int ldap_unbind(void* ld) { return 0; }
