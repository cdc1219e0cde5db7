/* Block sizes and component bits checked against the <formats> section of
 * the Vulkan registry the build uses. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "util/format/u_format.h"
#include "util/format/u_format_vk.h"

namespace u_format_vk_test {

namespace {

// Reads one attribute out of a tag's text. The leading space in the key keeps a search for
// "number" from matching inside "extnumber". A missing attribute and an empty one both come back
// as an empty string, and callers use that as the test for presence.
std::string
attr(const std::string &tag, const char *name)
{
   const std::string key = std::string(" ") + name + "=\"";
   const size_t at = tag.find(key);
   if (at == std::string::npos)
      return "";
   const size_t start = at + key.size();
   return tag.substr(start, tag.find('"', start) - start);
}

// The fields hold the attribute text as read; the test converts bits to a number when it compares.
struct vk_component {
   std::string name, bits, numeric;
};

// block_size is in bytes. An extent of 1,1,1 stands for formats that give no blockExtent.
struct vk_format_info {
   std::string name;
   unsigned block_size = 0;
   unsigned extent[3] = {1, 1, 1};
   bool compressed = false, planar = false, chroma = false;
   std::vector<vk_component> components;
};

// The two members are filled from separate parts of the XML and joined by the VK_FORMAT_ name.
struct registry {
   std::map<std::string, uint32_t> values;
   std::vector<vk_format_info> formats;
};

// Parses the XML on first use and returns the same static object afterwards, so references to it
// stay valid. An unreadable file leaves formats empty, which the registry test checks before it
// loops.
const registry &
load_registry()
{
   static registry reg;
   if (!reg.formats.empty())
      return reg;
   std::ifstream in(OMBREL_VK_XML);
   std::stringstream ss;
   ss << in.rdbuf();
   const std::string xml = ss.str();

   /* VkFormat values: core enums, then extension and feature additions. */
   const size_t core = xml.find("<enums name=\"VkFormat\"");
   // The end of the core block matters because core enums are recognised by position: they are
   // accepted between these two offsets without an extends attribute.
   const size_t core_end = xml.find("</enums>", core);
   int ext_number = 0;
   for (size_t pos = 0; (pos = xml.find('<', pos)) != std::string::npos; pos++) {
      const size_t end = xml.find('>', pos);
      const std::string tag = xml.substr(pos, end - pos + 1);
      if (tag.rfind("<extension ", 0) == 0) {
         // Remembered for the enums that follow, since an offset inside an extension usually
         // relies on the number of the enclosing tag.
         ext_number = atoi(attr(tag, "number").c_str());
      } else if (tag.rfind("<enum ", 0) == 0 && attr(tag, "alias").empty()) {
         const std::string name = attr(tag, "name");
         if (name.rfind("VK_FORMAT_", 0) != 0)
            continue;
         // Outside the core block an enum has to extend VkFormat, otherwise it belongs to another
         // type despite its prefix.
         const bool in_core = pos > core && pos < core_end;
         if (!in_core && attr(tag, "extends") != "VkFormat")
            continue;
         if (!attr(tag, "value").empty()) {
            // Base 0 lets strtoul take decimal as well as 0x-prefixed text.
            reg.values[name] = (uint32_t)strtoul(attr(tag, "value").c_str(), nullptr, 0);
         } else if (!attr(tag, "offset").empty()) {
            const std::string extnumber = attr(tag, "extnumber");
            // An enum's own extnumber wins over the enclosing extension, which is needed for enums
            // listed under a core version, where ext_number is left over from elsewhere or still
            // 0.
            const int number = extnumber.empty() ? ext_number : atoi(extnumber.c_str());
            // Extension values start at 1000000000 with a block of 1000 per extension, counted
            // from 1. Extension 55 with offset 0 gives 1000000000 + 54 * 1000 + 0 = 1000054000.
            reg.values[name] = 1000000000u + (uint32_t)(number - 1) * 1000u + (uint32_t)atoi(attr(tag, "offset").c_str());
         }
      }
      pos = end;
   }

   const size_t begin = xml.find("<formats>");
   const size_t stop = xml.find("</formats>");
   // When no further format is found, pos becomes npos, which is not below stop, so the loop ends.
   // If the section is missing, begin and stop are both npos and the body does not run.
   for (size_t pos = begin; (pos = xml.find("<format ", pos)) < stop; pos++) {
      // The closing tag limits the body, so planes and components of the next format are not
      // counted for this one.
      const size_t close = xml.find("</format>", pos);
      const std::string tag = xml.substr(pos, xml.find('>', pos) - pos + 1);
      vk_format_info f;
      f.name = attr(tag, "name");
      f.block_size = (unsigned)atoi(attr(tag, "blockSize").c_str());
      f.compressed = !attr(tag, "compressed").empty();
      f.chroma = !attr(tag, "chroma").empty();
      // Text such as "4,4,1" replaces the three defaults.
      const std::string extent = attr(tag, "blockExtent");
      if (!extent.empty())
         sscanf(extent.c_str(), "%u,%u,%u", &f.extent[0], &f.extent[1], &f.extent[2]);
      const std::string body = xml.substr(pos, close - pos);
      f.planar = body.find("<plane ") != std::string::npos;
      for (size_t c = 0; (c = body.find("<component ", c)) != std::string::npos; c++) {
         const std::string ct = body.substr(c, body.find('>', c) - c + 1);
         f.components.push_back({attr(ct, "name"), attr(ct, "bits"), attr(ct, "numericFormat")});
      }
      reg.formats.push_back(f);
   }
   return reg;
}

/* The runtime's Vulkan-to-pixel-format rules, by name. */
std::string
pipe_name_of(const std::string &vk, uint32_t value)
{
   // Keys have neither the VK_FORMAT_ prefix nor a KHR or EXT suffix. Many 16-bit packed entries
   // reverse the component order, because Vulkan names packed components from the most significant
   // bit and pipe formats from the least. "NONE" marks a known format without an equivalent, which
   // differs from a name that fails to resolve.
   static const std::map<std::string, std::string> named = {
      {"UNDEFINED", "NONE"}, {"R4G4_UNORM_PACK8", "NONE"},
      {"R4G4B4A4_UNORM_PACK16", "A4B4G4R4_UNORM"}, {"B4G4R4A4_UNORM_PACK16", "A4R4G4B4_UNORM"},
      {"R5G6B5_UNORM_PACK16", "B5G6R5_UNORM"}, {"B5G6R5_UNORM_PACK16", "R5G6B5_UNORM"},
      {"R5G5B5A1_UNORM_PACK16", "A1B5G5R5_UNORM"}, {"B5G5R5A1_UNORM_PACK16", "A1R5G5B5_UNORM"},
      {"A1R5G5B5_UNORM_PACK16", "B5G5R5A1_UNORM"},
      {"B10G11R11_UFLOAT_PACK32", "R11G11B10_FLOAT"}, {"E5B9G9R9_UFLOAT_PACK32", "R9G9B9E5_FLOAT"},
      {"D16_UNORM", "Z16_UNORM"}, {"X8_D24_UNORM_PACK32", "Z24X8_UNORM"}, {"D32_SFLOAT", "Z32_FLOAT"},
      {"S8_UINT", "S8_UINT"}, {"D16_UNORM_S8_UINT", "Z16_UNORM_S8_UINT"},
      {"D24_UNORM_S8_UINT", "Z24_UNORM_S8_UINT"}, {"D32_SFLOAT_S8_UINT", "Z32_FLOAT_S8X24_UINT"},
      {"BC1_RGB_UNORM_BLOCK", "DXT1_RGB"}, {"BC1_RGB_SRGB_BLOCK", "DXT1_SRGB"},
      {"BC1_RGBA_UNORM_BLOCK", "DXT1_RGBA"}, {"BC1_RGBA_SRGB_BLOCK", "DXT1_SRGBA"},
      {"BC2_UNORM_BLOCK", "DXT3_RGBA"}, {"BC2_SRGB_BLOCK", "DXT3_SRGBA"},
      {"BC3_UNORM_BLOCK", "DXT5_RGBA"}, {"BC3_SRGB_BLOCK", "DXT5_SRGBA"},
      {"BC4_UNORM_BLOCK", "RGTC1_UNORM"}, {"BC4_SNORM_BLOCK", "RGTC1_SNORM"},
      {"BC5_UNORM_BLOCK", "RGTC2_UNORM"}, {"BC5_SNORM_BLOCK", "RGTC2_SNORM"},
      {"BC6H_UFLOAT_BLOCK", "BPTC_RGB_UFLOAT"}, {"BC6H_SFLOAT_BLOCK", "BPTC_RGB_FLOAT"},
      {"BC7_UNORM_BLOCK", "BPTC_RGBA_UNORM"}, {"BC7_SRGB_BLOCK", "BPTC_SRGBA"},
      {"ETC2_R8G8B8_UNORM_BLOCK", "ETC2_RGB8"}, {"ETC2_R8G8B8_SRGB_BLOCK", "ETC2_SRGB8"},
      {"ETC2_R8G8B8A1_UNORM_BLOCK", "ETC2_RGB8A1"}, {"ETC2_R8G8B8A1_SRGB_BLOCK", "ETC2_SRGB8A1"},
      {"ETC2_R8G8B8A8_UNORM_BLOCK", "ETC2_RGBA8"}, {"ETC2_R8G8B8A8_SRGB_BLOCK", "ETC2_SRGBA8"},
      {"EAC_R11_UNORM_BLOCK", "ETC2_R11_UNORM"}, {"EAC_R11_SNORM_BLOCK", "ETC2_R11_SNORM"},
      {"EAC_R11G11_UNORM_BLOCK", "ETC2_RG11_UNORM"}, {"EAC_R11G11_SNORM_BLOCK", "ETC2_RG11_SNORM"},
      /* extensions */
      {"G8B8G8R8_422_UNORM", "G8B8_G8R8_422_UNORM"}, {"B8G8R8G8_422_UNORM", "B8G8_R8G8_422_UNORM"},
      {"G8_B8_R8_3PLANE_420_UNORM", "G8_B8_R8_420_UNORM"}, {"G8_B8R8_2PLANE_420_UNORM", "G8_B8R8_420_UNORM"},
      {"G8_B8_R8_3PLANE_422_UNORM", "Y8_U8_V8_422_UNORM"}, {"G8_B8R8_2PLANE_422_UNORM", "Y8_U8V8_422_UNORM"},
      {"G8_B8_R8_3PLANE_444_UNORM", "Y8_U8_V8_444_UNORM"}, {"R10X6_UNORM_PACK16", "X6R10_UNORM"},
      {"R10X6G10X6_UNORM_2PACK16", "X6R10X6G10_UNORM"},
      {"R10X6G10X6B10X6A10X6_UNORM_4PACK16", "X6R10X6G10X6B10X6A10_UNORM"},
      {"G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16", "X6G10_X6B10X6R10_420_UNORM"},
      {"R12X4_UNORM_PACK16", "X4R12_UNORM"}, {"R12X4G12X4_UNORM_2PACK16", "X4R12X4G12_UNORM"},
      {"G12X4_B12X4R12X4_2PLANE_420_UNORM_3PACK16", "X4G12_X4B12X4R12_420_UNORM"},
      {"G16_B16_R16_3PLANE_420_UNORM", "Y16_U16_V16_420_UNORM"}, {"G16_B16R16_2PLANE_420_UNORM", "Y16_U16V16_420_UNORM"},
      {"G16_B16_R16_3PLANE_422_UNORM", "Y16_U16_V16_422_UNORM"}, {"G16_B16R16_2PLANE_422_UNORM", "Y16_U16V16_422_UNORM"},
      {"G16_B16_R16_3PLANE_444_UNORM", "Y16_U16_V16_444_UNORM"},
      {"G8_B8R8_2PLANE_444_UNORM", "G8_B8R8_444_UNORM"},
      {"G10X6_B10X6R10X6_2PLANE_444_UNORM_3PACK16", "X6G10_X6B10X6R10_444_UNORM"},
      {"G12X4_B12X4R12X4_2PLANE_444_UNORM_3PACK16", "X4G12_X4B12X4R12_444_UNORM"},
      {"G16_B16R16_2PLANE_444_UNORM", "Y16_U16V16_444_UNORM"},
      {"A4R4G4B4_UNORM_PACK16", "B4G4R4A4_UNORM"}, {"A4B4G4R4_UNORM_PACK16", "R4G4B4A4_UNORM"},
      {"A1B5G5R5_UNORM_PACK16", "R5G5B5A1_UNORM"}, {"A8_UNORM", "A8_UNORM"},
   };
   // Drops the 10 characters of "VK_FORMAT_". load_registry() stores no name without that prefix,
   // so the position is in range.
   std::string n = vk.substr(10);
   for (const char *suffix : {"_KHR", "_EXT"}) {
      if (n.size() > 4 && n.compare(n.size() - 4, 4, suffix) == 0)
         n.resize(n.size() - 4);
   }
   // The table has to come before the general rules. D32_SFLOAT would otherwise become D32_FLOAT
   // instead of Z32_FLOAT, and A8_UNORM, whose value lies in the extension range, would end as
   // NONE.
   if (auto it = named.find(n); it != named.end())
      return it->second;
   auto starts = [&](const std::string &p) { return n.rfind(p, 0) == 0; };
   auto ends = [&](const std::string &p) { return n.size() >= p.size() && n.compare(n.size() - p.size(), p.size(), p) == 0; };
   /* Only the 2-D ASTC blocks have equivalents. */
   if (starts("ASTC_") && ends("_BLOCK") && std::count(n.begin(), n.end(), 'x') == 1) {
      // Removes the 5 characters of "ASTC_" and the 6 of "_BLOCK". ASTC_4x4_UNORM_BLOCK has 20
      // characters, so 9 remain: "4x4_UNORM". The result is ASTC_4x4, while SRGB and SFLOAT give
      // ASTC_4x4_SRGB and ASTC_4x4_FLOAT.
      const std::string mid = n.substr(5, n.size() - 11); /* WxH_TYPE */
      const size_t us = mid.find('_');
      const std::string type = mid.substr(us + 1);
      return "ASTC_" + mid.substr(0, us) + (type == "UNORM" ? "" : type == "SRGB" ? "_SRGB" : "_FLOAT");
   }
   // Has to follow the table and the ASTC rule, which both accept larger values. Other names above
   // the limit would reach the spelling rules below and could be reported by vk_map() as unknown.
   if (value > 184)
      return "NONE";
   const struct {
      const char *vk, *pipe;
   } packed[] = {{"A8B8G8R8_", "R8G8B8A8_"}, {"A2R10G10B10_", "B10G10R10A2_"}, {"A2B10G10R10_", "R10G10B10A2_"}};
   // The component order is swapped and the 7 characters of "_PACK32" are cut. For
   // A2B10G10R10_UNORM_PACK32 that keeps 24 - 12 - 7 = 5 characters, "UNORM", and returns
   // R10G10B10A2_UNORM.
   for (const auto &p : packed) {
      if (starts(p.vk) && ends("_PACK32"))
         return p.pipe + n.substr(strlen(p.vk), n.size() - strlen(p.vk) - 7);
   }
   // R16G16_SFLOAT becomes R16G16_FLOAT. Names without SFLOAT, such as R8G8B8A8_UNORM, pass
   // through with the same spelling.
   if (size_t at = n.find("SFLOAT"); at != std::string::npos)
      n.replace(at, 6, "FLOAT");
   return n;
}

// Built once from the registry values and the pipe format descriptions, then reused. A mapping
// failure is therefore reported in whichever test first causes the build.
const std::map<uint32_t, enum pipe_format> &
vk_map()
{
   static std::map<uint32_t, enum pipe_format> map;
   if (!map.empty())
      return map;
   // Reverse index from the description name, less the 12 characters of "PIPE_FORMAT_", to the
   // enum value.
   std::map<std::string, enum pipe_format> by_name;
   for (unsigned i = 0; i < PIPE_FORMAT_COUNT; i++)
      by_name[util_format_description((enum pipe_format)i)->name + 12] = (enum pipe_format)i;
   // An unresolved name is stored as NONE and also raises a failure. Without the failure, a
   // misspelt table entry would go unnoticed, because the registry test skips formats that map to
   // NONE.
   for (const auto &[name, value] : load_registry().values) {
      const std::string pipe = pipe_name_of(name, value);
      auto it = by_name.find(pipe);
      map[value] = it == by_name.end() ? PIPE_FORMAT_NONE : it->second;
      if (it == by_name.end())
         ADD_FAILURE() << name << " maps to unknown " << pipe;
   }
   return map;
}

} // namespace

} // namespace u_format_vk_test

/* Stand-in for the common runtime's map, which this test binary does not link. */
enum pipe_format
vk_format_to_pipe_format(VkFormat format)
{
   // Both calls return the same static map, so the iterators may be compared. A value absent from
   // the registry gives PIPE_FORMAT_NONE.
   auto it = u_format_vk_test::vk_map().find((uint32_t)format);
   return it == u_format_vk_test::vk_map().end() ? PIPE_FORMAT_NONE : it->second;
}

namespace u_format_vk_test {

TEST(FormatVulkan, RegistryAgreesWithDescriptions)
{
   const registry &reg = load_registry();
   // Stops here when the XML could not be read, since the loop would otherwise have nothing to
   // compare.
   ASSERT_GT(reg.formats.size(), 200u) << "no <formats> in " << OMBREL_VK_XML;
   unsigned checked = 0;
   for (const vk_format_info &vf : reg.formats) {
      // Guards the at() below, which throws for a missing name.
      ASSERT_TRUE(reg.values.count(vf.name)) << vf.name;
      const enum pipe_format pf = vk_format_to_pipe_format((VkFormat)reg.values.at(vf.name));
      if (pf == PIPE_FORMAT_NONE)
         continue;
      const auto *d = util_format_description(pf);
      SCOPED_TRACE(vf.name + " / " + d->name);
      checked++;
      EXPECT_EQ(d->block_width, vf.extent[0]);
      EXPECT_EQ(d->block_height, vf.extent[1]);
      EXPECT_EQ(d->block_depth, vf.extent[2]);
      /* Planar formats have no single block; the separate depth/stencil formats
       * store stencil in a padded 64-bit element. */
      if (!vf.planar && pf != PIPE_FORMAT_Z32_FLOAT_S8X24_UINT) {
         EXPECT_EQ(d->block_bits, vf.block_size * 8);
      }
      // Compressed, planar and subsampled layouts have no simple match between components and
      // channels, so their checks end with the block dimensions and, if not planar, the size.
      if (vf.compressed || vf.planar || vf.chroma)
         continue;
      /* The 10-bit four-component format is read as 16-bit channels. */
      const bool wide = pf == PIPE_FORMAT_X6R10X6G10X6B10X6A10_UNORM;
      for (const vk_component &c : vf.components) {
         // The swizzle translates a component into its storage position. In a BGRA layout, R is
         // looked up in swizzle[0], which holds 2, so channel[2] is compared. Depth and stencil
         // use the first two swizzle slots.
         int chan;
         if (c.name == "D")
            chan = d->swizzle[0];
         else if (c.name == "S")
            chan = d->swizzle[1];
         else
            chan = d->swizzle[std::string("RGBA").find(c.name)];
         // Swizzle values above 3 are constants or "none" rather than channel numbers, so this
         // must precede the array access.
         ASSERT_LE(chan, 3) << "component " << c.name;
         const util_format_channel_desc &ch = d->channel[chan];
         EXPECT_EQ(ch.size, wide ? 16u : (unsigned)atoi(c.bits.c_str())) << "component " << c.name;
         const std::string &n = c.numeric;
         const bool want_norm = n == "UNORM" || n == "SNORM" || n == "SRGB";
         // Scaled and float formats are expected to be neither normalized nor pure integer.
         const bool want_pure = n == "UINT" || n == "SINT";
         // The order matters because SFLOAT and SRGB also begin with S. After floats are taken out
         // and SRGB is excluded, SNORM, SINT and SSCALED are signed, and the rest, SRGB included,
         // are unsigned.
         const auto want_kind = n == "SFLOAT" || n == "UFLOAT" ? UTIL_FORMAT_TYPE_FLOAT
                                : n[0] == 'S' && n != "SRGB" ? UTIL_FORMAT_TYPE_SIGNED
                                                             : UTIL_FORMAT_TYPE_UNSIGNED;
         EXPECT_EQ(ch.kind, (unsigned)want_kind) << "component " << c.name;
         EXPECT_EQ(ch.normalized, want_norm) << "component " << c.name;
         EXPECT_EQ(ch.pure_integer, want_pure) << "component " << c.name;
         if (n == "SRGB")
            { EXPECT_EQ(d->colorspace, (uint32_t)UTIL_FORMAT_COLORSPACE_SRGB); }
      }
   }
   // Catches a mapping that sends too many formats to NONE, which the loop would skip silently.
   EXPECT_GT(checked, 200u);
}

TEST(FormatVulkan, BlockSizeBits)
{
   EXPECT_EQ(vk_format_get_blocksizebits(VK_FORMAT_R8G8B8A8_UNORM), 32u);
   EXPECT_EQ(vk_format_get_blocksizebits(VK_FORMAT_R32G32B32A32_SFLOAT), 128u);
   // UNDEFINED is mapped to NONE, yet a size of 8 bits is expected rather than 0. R4G4_UNORM_PACK8
   // below is mapped to NONE as well.
   EXPECT_EQ(vk_format_get_blocksizebits(VK_FORMAT_UNDEFINED), 8u);
   // Sizes are per block, not per texel: 64 bits cover 4x4 texels here, and 128 bits cover 12x12
   // in the ASTC case.
   EXPECT_EQ(vk_format_get_blocksizebits(VK_FORMAT_BC1_RGB_UNORM_BLOCK), 64u);
   EXPECT_EQ(vk_format_get_blocksizebits(VK_FORMAT_ASTC_12x12_SFLOAT_BLOCK), 128u);
   EXPECT_EQ(vk_format_get_blocksizebits(VK_FORMAT_R4G4_UNORM_PACK8), 8u);
   // 32 bits of depth plus stencil padded to 32 bits, the layout for which the registry test skips
   // its size comparison.
   EXPECT_EQ(vk_format_get_blocksizebits(VK_FORMAT_D32_SFLOAT_S8_UINT), 64u);
}

} // namespace u_format_vk_test
