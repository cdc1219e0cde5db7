// The GPU radix sort: its embedded modules are what glslangValidator makes
// of the sources today and pass spirv-val.
// The fixture first: it declares the common entry points before the
// acceleration-structure header does.
#include "ko_gpu_fixture.h"
#include "compiler/spirv/tests/spirv_test_kit.h"
#include "vulkan/runtime/radix_sort_spv.h"
#include "vulkan/runtime/radix_sort_vk.h"
#include "zelphi/vulkan/ko_acceleration_structure.h"

namespace {

TEST(RadixSortModules, EmbeddedWordsAreCurrentAndValid) {
  for (const radix_sort_spv_module &m : radix_sort_spv_modules) {
    SCOPED_TRACE(m.name);
    const std::string out = std::string("/tmp/radix_sort_") + m.name + "_" + std::to_string(getpid()) + ".spv";
    std::string defines;
    std::string list = m.defines;
    for (size_t at = 0; at < list.size();) {
      size_t end = list.find(' ', at);
      if (end == std::string::npos) end = list.size();
      defines += " -D" + list.substr(at, end - at);
      at = end + 1;
    }
    const std::string err = run_tool(std::string("glslangValidator -V --target-env ") + radix_sort_spv_target_env +
                                     defines + " -o " + out + " " + OMBREL_RADIX_SORT_SRC_DIR + "/" + m.source);
    ASSERT_EQ(err, "");
    const std::vector<uint32_t> words = read_words(out);
    unlink(out.c_str());
    EXPECT_EQ(words, std::vector<uint32_t>(m.words, m.words + m.size / 4)) << "stale embedded module";
    EXPECT_EQ(spirv_val(words, radix_sort_spv_target_env), "");
  }
}

} // namespace
