/* Shader bisection identifiers through real variant compiles (the
 * translation stand-in fills their back-end IR). */
#include <android/log.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qsc_backend_test_util.h"
#include "util/os_misc.h"

namespace qsc_bisect_test {

namespace {

// The map behind lookup(). The pointers lookup() hands out point into these strings, so assigning
// or clearing the map invalidates them; each change here is therefore followed by another
// qsc_shader_bisect_read_settings(lookup).
std::map<std::string, std::string> settings;
// Stands in for the environment: a name that is not in the map gives null, as an unset variable
// would, while a setting stored as "" gives a valid pointer.
const char *lookup(const char *name)
{
   auto it = settings.find(name);
   return it == settings.end() ? nullptr : it->second.c_str();
}

std::string captured;
// Keeps lines of exactly error priority, one per line, so that a test can search the whole text
// for a message and for a repeat of it.
void capture(const __android_logger_data *data, const char *msg)
{
   if (data->priority == ANDROID_LOG_ERROR)
      captured += std::string(msg) + "\n";
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<std::string> lines_of(const std::string &path)
{
   std::ifstream in(path);
   std::vector<std::string> lines;
   for (std::string l; std::getline(in, l);)
      lines.push_back(l);
   return lines;
}

struct BisectFixture {
   QscDevice dev{QSC_GEN7};
   QscStandIn stand_in{kQscTestProgram};
   qsc_shader *shader = nullptr;
   std::string dir;

   /* The settings are read after the compiler exists (it reads the real ones
    * once per process) and before the shader (which computes its key then). */
   using Settings = std::map<std::string, std::string>;
   // Takes the settings by value because it rewrites them: "@ids.txt" becomes the temporary folder
   // plus "/ids.txt", and a bare "@" becomes the folder with a trailing slash.
   explicit BisectFixture(Settings s)
   {
      // mkdtemp writes the folder's final name over the X's, so this has to be a writable array
      // and not a string literal.
      char tmpl[] = "/tmp/qsc_bisect_XXXXXX";
      dir = mkdtemp(tmpl);
      for (auto &[k, v] : s)
         if (v.find("@") == 0)
            v = dir + "/" + v.substr(1);
      settings = s;
      qsc_shader_bisect_read_settings(lookup);
      pyr_builder b = qsc_test_pyr(dev.compiler, ZUNA_SHADER_FRAGMENT);
      qsc_shader_create_info ci = {};
      shader = qsc_shader_from_pyr(dev.compiler, b.shader, &ci);
   }
   ~BisectFixture()
   {
      // The shader goes while dev still holds its compiler. Reading the emptied settings
      // afterwards keeps this test's values from reaching the next one.
      qsc_shader_destroy(shader);
      settings.clear();
      qsc_shader_bisect_read_settings(lookup);
      std::string cmd = "rm -rf '" + dir + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
   }
   // Goes through the shader's own variant lookup, so asking twice with the same flags compiles
   // once. Callers do not free the result.
   qsc_shader_variant *variant(uint32_t flags)
   {
      qsc_shader_key k = {};
      k.flags = flags;
      return qsc_shader_get_variant(shader, &k, false, false, nullptr, nullptr);
   }
   // Tells only empty from not empty: 0 when the folder holds nothing, 1 for one file or more. ls
   // -A also counts hidden files.
   unsigned files()
   {
      std::string cmd = "test -z \"$(ls -A '" + dir + "')\"";
      return system(cmd.c_str()) == 0 ? 0 : 1;
   }
   std::string id(const qsc_shader_variant *v)
   {
      char s[QSC_BISECT_ID_LEN + 1];
      qsc_shader_bisect_id(v, s);
      return s;
   }
};

TEST(QscBisect, NoSettingTouchesNothing)
{
   BisectFixture f(BisectFixture::Settings{});
   EXPECT_FALSE(qsc_shader_bisect_need_shader_key());
   ASSERT_NE(f.variant(0), nullptr);
   EXPECT_EQ(f.files(), 0u);
}

TEST(QscBisect, RangeAloneRequestsKeysAndWritesNothing)
{
   BisectFixture f(BisectFixture::Settings{{"QSC_SHADER_BISECT_LO", "0"}});
   EXPECT_TRUE(qsc_shader_bisect_need_shader_key());
   ASSERT_NE(f.variant(0), nullptr);
   EXPECT_EQ(f.files(), 0u);
   /* the key was computed: the identifier is not all zeros */
   EXPECT_NE(f.id(f.variant(0)).substr(0, 64), std::string(64, '0'));
}

TEST(QscBisect, IdentifiersOfEveryCompileAndSelection)
{
   const std::string path = "ids.txt";
   BisectFixture f(BisectFixture::Settings{{"QSC_SHADER_BISECT_DUMP_IDS_PATH", "@" + path}});
   EXPECT_TRUE(qsc_shader_bisect_need_shader_key());
   struct stat st;
   ASSERT_EQ(stat((f.dir + "/" + path).c_str(), &st), 0); /* created empty */
   EXPECT_EQ(st.st_size, 0);
   // Different flags make a different key, so the two calls compile two variants of one shader.
   qsc_shader_variant *a = f.variant(0), *b = f.variant(0x3);
   ASSERT_TRUE(a && b);
   f.variant(0); /* cached: not compiled again */
   std::vector<std::string> ids = lines_of(f.dir + "/" + path);
   ASSERT_EQ(ids.size(), 2u);
   EXPECT_EQ(ids[0], f.id(a));
   EXPECT_EQ(ids[1], f.id(b));
   ASSERT_EQ(ids[0].size(), 66u);
   EXPECT_EQ(ids[0].find_first_not_of("0123456789abcdef"), std::string::npos);
   // Both variants come from one shader, so the first 64 digits agree; the last two tell the
   // variants apart, 01 and then 02 in compile order.
   EXPECT_EQ(ids[0].substr(0, 64), ids[1].substr(0, 64));
   EXPECT_EQ(ids[0].substr(64), "01");
   EXPECT_EQ(ids[1].substr(64), "02");

   /* a variant is selected by its exact identifier only */
   std::string upper = ids[1];
   // Only the letters a to f change here, so this case relies on the identifier holding at least
   // one of them.
   for (char &c : upper)
      c = (char)toupper(c);
   const struct {
      std::string setting;
      bool a, b;
   } cases[] = {{ids[1], false, true}, {ids[0], true, false}, {upper, false, false},
                {ids[1].substr(0, 65), false, false}, {ids[1] + "0", false, false}, {"", false, false}};
   for (auto &c : cases) {
      settings = {{"QSC_SHADER_BISECT_DISASM", c.setting}};
      qsc_shader_bisect_read_settings(lookup);
      EXPECT_EQ(qsc_shader_bisect_disasm_select(a), c.a) << c.setting;
      EXPECT_EQ(qsc_shader_bisect_disasm_select(b), c.b) << c.setting;
   }
}

TEST(QscBisect, UnopenablePathLogsOnceAndCompilesGoOn)
{
   if (getenv("ZUNA_LOG"))
      GTEST_SKIP() << "a log sink is chosen by the environment";
   // Installed before the fixture is built, because the path is already opened during its
   // construction and the message would otherwise be missed.
   __android_log_set_logger(capture);
   captured.clear();
   BisectFixture f(BisectFixture::Settings{{"QSC_SHADER_BISECT_DUMP_IDS_PATH", "@"}}); /* the folder itself */
   EXPECT_NE(f.variant(0), nullptr);
   EXPECT_NE(f.variant(0x3), nullptr);
   __android_log_set_logger(__android_log_stderr_logger);
   const std::string msg = "Failed to open `" + f.dir + "/' for appending: Is a directory";
   EXPECT_NE(captured.find(msg), std::string::npos) << captured;
   // The first and the last match coincide only if the message occurs once, although two variants
   // were compiled. The check before it rules out both being npos.
   EXPECT_EQ(captured.find(msg), captured.rfind(msg)) << captured;
}

TEST(QscBisect, PathIgnoredWhenIdsDiffer)
{
   // The first two ids differ, 1000 against 0, while the last two agree; one differing pair is
   // enough for the path to be ignored.
   const os_process_ids setid = {1000, 0, 1000, 1000};
   os_process_ids_override(&setid);
   BisectFixture f(BisectFixture::Settings{{"QSC_SHADER_BISECT_DUMP_IDS_PATH", "@ids.txt"}});
   // The override has to cover only the fixture's constructor, where the settings are read; the
   // decision made there still holds for the compile below.
   os_process_ids_override(nullptr);
   EXPECT_FALSE(qsc_shader_bisect_need_shader_key());
   ASSERT_NE(f.variant(0), nullptr);
   EXPECT_EQ(f.files(), 0u);
}

} // namespace

} // namespace qsc_bisect_test
