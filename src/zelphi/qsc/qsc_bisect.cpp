/*
 * Shader bisection identifiers. The settings are read once, before any
 * compile; afterwards only the "stop writing" flag changes, atomically.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "util/log.h"
#include "util/os_misc.h"
#include "zelphi/qsc/qsc_shader.h"

namespace {

struct bisect_settings {
   std::string dump_ids_path;
   bool have_path, have_lo, have_hi, have_disasm;
   /* empty unless the setting is a well-formed identifier */
   std::string disasm;
};

bisect_settings bisect;
std::atomic<bool> dump_ids_failed;

bool well_formed_id(const char *s)
{
   if (strlen(s) != QSC_BISECT_ID_LEN)
      return false;
   for (const char *c = s; *c; c++)
      if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f')))
         return false;
   return true;
}

} // namespace

void qsc_shader_bisect_read_settings(const char *(*lookup)(const char *name))
{
   /* a path from the settings is honoured only for a process whose identity
    * is its own (not set-id) */
   const char *path = os_process_ids_match() ? lookup("QSC_SHADER_BISECT_DUMP_IDS_PATH") : nullptr;
   const char *disasm = lookup("QSC_SHADER_BISECT_DISASM");
   bisect.have_path = path != nullptr;
   bisect.dump_ids_path = path ? path : "";
   bisect.have_lo = lookup("QSC_SHADER_BISECT_LO") != nullptr;
   bisect.have_hi = lookup("QSC_SHADER_BISECT_HI") != nullptr;
   bisect.have_disasm = disasm != nullptr;
   bisect.disasm = disasm && well_formed_id(disasm) ? disasm : "";
   dump_ids_failed = false;
   if (path) {
      /* start each run with an empty list */
      if (FILE *f = fopen(path, "w"))
         fclose(f);
   }
}

void qsc_shader_bisect_init(void) { qsc_shader_bisect_read_settings(os_get_option_cached); }

bool qsc_shader_bisect_need_shader_key(void)
{
   return bisect.have_path || bisect.have_lo || bisect.have_hi || bisect.have_disasm;
}

void qsc_shader_bisect_id(const struct qsc_shader_variant *v, char out[QSC_BISECT_ID_LEN + 1])
{
   static const char hex[] = "0123456789abcdef";
   const uint8_t *key = v->shader->cache_digest;
   for (unsigned i = 0; i < 32; i++) {
      out[2 * i] = hex[key[i] >> 4];
      out[2 * i + 1] = hex[key[i] & 15];
   }
   out[64] = hex[(v->id >> 4) & 15];
   out[65] = hex[v->id & 15];
   out[QSC_BISECT_ID_LEN] = 0;
}

void qsc_shader_bisect_dump_id(const struct qsc_shader_variant *v)
{
   if (!bisect.have_path || dump_ids_failed.load(std::memory_order_relaxed))
      return;
   char id[QSC_BISECT_ID_LEN + 1];
   qsc_shader_bisect_id(v, id);
   FILE *f = fopen(bisect.dump_ids_path.c_str(), "a");
   if (!f) {
      /* a library never ends its process: report once, then stop writing */
      const int err = errno;
      if (!dump_ids_failed.exchange(true))
         zuna_log(ZUNA_LOG_ERROR, "ZUNA", "Failed to open `%s' for appending: %s", bisect.dump_ids_path.c_str(),
                  strerror(err));
      return;
   }
   fprintf(f, "%s\n", id);
   fclose(f);
}

bool qsc_shader_bisect_disasm_select(const struct qsc_shader_variant *v)
{
   if (bisect.disasm.empty())
      return false;
   char id[QSC_BISECT_ID_LEN + 1];
   qsc_shader_bisect_id(v, id);
   return bisect.disasm == id;
}
