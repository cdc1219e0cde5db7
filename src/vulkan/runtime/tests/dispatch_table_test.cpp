// Name lookup, slot compaction and gating of the generated dispatch tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vulkan/runtime/vk_dispatch_table.h"

namespace dispatch_table_test {

namespace {

// V1_4 is passed where no core version should hold a command back. V1_2 lies below 1.3, so
// commands that became core in 1.3, such as vkQueueSubmit2, must still be closed at it.
constexpr uint32_t V1_2 = VK_API_VERSION_1_2, V1_4 = VK_API_VERSION_1_4;

// Makes a recognisable fake function pointer. The tests only store and compare these values;
// calling one would jump to a meaningless address. Use a nonzero number, since tag(0) would look
// like an empty entry.
PFN_vkVoidFunction tag(uintptr_t n) { return reinterpret_cast<PFN_vkVoidFunction>(n); }

// The struct has no initialiser here; the loop gives each element of the extensions array its
// value before the struct is returned.
vk_instance_extension_flags all_instance() {
  vk_instance_extension_flags f;
  for (bool &b : f.extensions) b = true;
  return f;
}

vk_device_extension_flags all_device() {
  vk_device_extension_flags f;
  for (bool &b : f.extensions) b = true;
  return f;
}

// A lookup through one level, with every gate open.
struct Level {
  const char *label;
  // entries counts command names, slots counts places in the compacted table. Aliases share a
  // place, so slots can be the smaller number.
  uint32_t entries, slots;
  // Gives null for the index one past the last entry.
  const char *(*name)(uint32_t);
  uint32_t (*slot)(uint32_t);
  // Gives -1 for a name this level does not know, so check the result before passing it to slot,
  // which takes an unsigned index.
  int (*index)(const char *);
  // Fills entry `i` alone (overwrite mode) and looks `name` up.
  PFN_vkVoidFunction (*lookup_with_entry)(uint32_t i, const char *name);
};

// Views the entrypoint struct as a flat array of function pointers, so member order must match the
// index order of the generated names. The tag 0x1000 + i is nonzero even for entry 0 and differs
// per entry: instance entry 25 is filled with 0x1019, and that value must come back although its
// slot is 24.
template <typename Disp, typename Entry, typename Fill, typename Get>
PFN_vkVoidFunction lookup_one(uint32_t i, const char *name, Fill fill, Get get) {
  Entry entries = {};
  reinterpret_cast<PFN_vkVoidFunction *>(&entries)[i] = tag(0x1000 + i);
  // Left uninitialised on purpose of the call below: a fill in overwrite mode has to set every
  // slot itself.
  Disp disp;
  fill(&disp, &entries, true);
  return get(&disp, name);
}

// Static storage lets the lambdas in kLevels use these flags without capturing them, and only
// lambdas without captures convert to the plain function pointer that Level holds.
const vk_instance_extension_flags kAllInst = all_instance();
const vk_device_extension_flags kAllDev = all_device();

// The alias test picks levels by position, 0 for instance, 1 for physical device and 2 for device,
// so keep this order.
const Level kLevels[] = {
    {"instance", VK_INSTANCE_ENTRYPOINT_COUNT, VK_INSTANCE_DISPATCH_SLOT_COUNT, vk_instance_entrypoint_name,
     vk_instance_entrypoint_slot, vk_instance_entrypoint_index,
     [](uint32_t i, const char *name) {
       // The getter is fixed to version 1.4 with all extensions on. A null result then points to
       // the name lookup or the fill, not to a gate.
       return lookup_one<vk_instance_dispatch_table, vk_instance_entrypoint_table>(
           i, name, vk_instance_dispatch_table_from_entrypoints, [](const vk_instance_dispatch_table *d, const char *n) {
             return vk_instance_dispatch_table_get_if_supported(d, n, V1_4, &kAllInst);
           });
     }},
    {"physical device", VK_PHYSICAL_DEVICE_ENTRYPOINT_COUNT, VK_PHYSICAL_DEVICE_DISPATCH_SLOT_COUNT,
     vk_physical_device_entrypoint_name, vk_physical_device_entrypoint_slot, vk_physical_device_entrypoint_index,
     [](uint32_t i, const char *name) {
       return lookup_one<vk_physical_device_dispatch_table, vk_physical_device_entrypoint_table>(
           i, name, vk_physical_device_dispatch_table_from_entrypoints,
           [](const vk_physical_device_dispatch_table *d, const char *n) {
             return vk_physical_device_dispatch_table_get_if_supported(d, n, V1_4, &kAllInst);
           });
     }},
    {"device", VK_DEVICE_ENTRYPOINT_COUNT, VK_DEVICE_DISPATCH_SLOT_COUNT, vk_device_entrypoint_name,
     vk_device_entrypoint_slot, vk_device_entrypoint_index,
     [](uint32_t i, const char *name) {
       return lookup_one<vk_device_dispatch_table, vk_device_entrypoint_table>(
           i, name, vk_device_dispatch_table_from_entrypoints, [](const vk_device_dispatch_table *d, const char *n) {
             // This level takes both flag sets, because some device-level commands, such as the
             // debug-utils ones, are gated by an instance extension.
             return vk_device_dispatch_table_get_if_supported(d, n, V1_4, &kAllInst, &kAllDev);
           });
     }},
};

// Checks the generated arrays against each other, from index to name and back to index, and then
// the same path through a real table. Runs over all three levels, with SCOPED_TRACE naming the one
// that failed.
TEST(DispatchTable, EveryNameResolvesToItsOwnEntrysSlot) {
  for (const Level &l : kLevels) {
    SCOPED_TRACE(l.label);
    // Counts how many entries map to each slot, so that a slot no name reaches shows up as 0 after
    // the loop.
    std::vector<int> slot_users(l.slots, 0);
    for (uint32_t i = 0; i < l.entries; i++) {
      const char *name = l.name(i);
      ASSERT_NE(name, nullptr);
      ASSERT_EQ(strncmp(name, "vk", 2), 0) << name;
      EXPECT_EQ(l.index(name), static_cast<int>(i)) << name;
      // Has to stop the test rather than just record a failure: the next line indexes slot_users
      // with this slot and would write outside the vector.
      ASSERT_LT(l.slot(i), l.slots) << name;
      slot_users[l.slot(i)]++;
      // Only entry i is provided: its own name finds it.
      EXPECT_EQ(l.lookup_with_entry(i, name), tag(0x1000 + i)) << name;
    }
    // Every slot has a command; shared slots hold aliases of one command.
    for (uint32_t s = 0; s < l.slots; s++) EXPECT_GE(slot_users[s], 1) << "slot " << s;
    EXPECT_EQ(l.name(l.entries), nullptr);
  }
}

// Two names of one command are separate entries with separate indices but one slot. Each case
// fills the table through name b and reads it through name a, so it fails if the slots differ.
TEST(DispatchTable, AliasesShareTheirCommandsSlot) {
  struct Case {
    const Level &level;
    const char *a, *b;
  } cases[] = {
      {kLevels[0], "vkEnumeratePhysicalDeviceGroups", "vkEnumeratePhysicalDeviceGroupsKHR"},
      {kLevels[1], "vkGetPhysicalDeviceFeatures2", "vkGetPhysicalDeviceFeatures2KHR"},
      {kLevels[2], "vkResetQueryPool", "vkResetQueryPoolEXT"},
      {kLevels[2], "vkGetBufferDeviceAddress", "vkGetBufferDeviceAddressEXT"},
      {kLevels[2], "vkCmdSetCullMode", "vkCmdSetCullModeEXT"},
  };
  for (const Case &c : cases) {
    int a = c.level.index(c.a), b = c.level.index(c.b);
    // A missing name gives -1, which would turn into a huge unsigned index in the slot and fill
    // calls below, so the test stops here.
    ASSERT_GE(a, 0) << c.a;
    ASSERT_GE(b, 0) << c.b;
    EXPECT_NE(a, b);
    EXPECT_EQ(c.level.slot(a), c.level.slot(b)) << c.a;
    // Filling only one of the names serves both.
    EXPECT_EQ(c.level.lookup_with_entry(b, c.a), tag(0x1000 + b)) << c.a;
  }
  // The union members of a shared slot are one pointer.
  EXPECT_EQ(offsetof(vk_device_dispatch_table, CmdSetCullMode), offsetof(vk_device_dispatch_table, CmdSetCullModeEXT));
}

// Pins the exact compaction of the smallest case. Entry 24 has slot 24, entry 25 is an alias and
// gets slot 24 too, and from there on each slot is one less than its entry: entry 26 has slot 25.
TEST(DispatchTable, InstanceLevelEntriesAndSlots) {
  // Slots follow the entries until the shared one at 24.
  for (uint32_t i = 0; i < VK_INSTANCE_ENTRYPOINT_COUNT; i++)
    EXPECT_EQ(vk_instance_entrypoint_slot(i), i <= 24 ? i : i - 1) << i;
  EXPECT_STREQ(vk_instance_entrypoint_name(0), "vkCreateInstance");
  EXPECT_STREQ(vk_instance_entrypoint_name(25), "vkEnumeratePhysicalDeviceGroupsKHR");
}

// Every slot of both tables is filled with a non-null tag, so a null result can only mean that the
// name was refused and never that its slot happened to be empty.
TEST(DispatchTable, UnknownNamesGiveNull) {
  vk_device_dispatch_table disp;
  for (auto &e : disp.entrypoints) e = tag(1);
  vk_instance_dispatch_table idisp;
  for (auto &e : idisp.entrypoints) e = tag(1);
  // The instance map is about half full, so among these names many land on
  // an occupied slot first: probing goes on and ends at an empty slot.
  std::vector<std::string> unknown;
  for (int n = 0; n < 200; n++) unknown.push_back("vkNoSuchCommand" + std::to_string(n));
  for (const std::string &s : unknown) {
    EXPECT_EQ(vk_instance_entrypoint_index(s.c_str()), -1) << s;
    EXPECT_EQ(vk_instance_dispatch_table_get_if_supported(&idisp, s.c_str(), V1_4, &kAllInst), nullptr) << s;
    EXPECT_EQ(vk_device_dispatch_table_get_if_supported(&disp, s.c_str(), V1_4, &kAllInst, &kAllDev), nullptr) << s;
  }
  // Near misses of real names: empty, prefix only, one letter short, one letter long, wrong case
  // and a trailing space. A match that compared only a hash, a prefix or a length would let one of
  // them through.
  for (const char *s : {"", "vk", "vkCreateInstanc", "vkCreateInstancee", "VkCreateInstance", "vkCmdDraw "})
    EXPECT_EQ(vk_instance_entrypoint_index(s), -1) << s;
  EXPECT_EQ(vk_device_dispatch_table_get_if_supported(&disp, "", V1_4, &kAllInst, &kAllDev), nullptr);
  // A null name has to be answered with null as well, without being read.
  EXPECT_EQ(vk_device_dispatch_table_get_if_supported(&disp, nullptr, V1_4, &kAllInst, &kAllDev), nullptr);
  // Names of another level are not found in this one.
  EXPECT_EQ(vk_device_dispatch_table_get_if_supported(&disp, "vkCreateInstance", V1_4, &kAllInst, &kAllDev), nullptr);
  EXPECT_EQ(vk_instance_dispatch_table_get_if_supported(&idisp, "vkCmdDraw", V1_4, &kAllInst), nullptr);
}

// Gate of a device-level command for a core version and extension sets.
bool device_gate(const char *name, uint32_t version, const vk_instance_extension_flags *inst,
                 const vk_device_extension_flags *dev) {
  // An unknown name passes -1 on to the gate, which is closed for it. A mistyped name would
  // therefore look like a correctly closed command, which is why DeviceGating asserts the index
  // first.
  return vk_device_entrypoint_is_enabled(vk_device_entrypoint_index(name), version, inst, dev);
}

// Each case asks whether one command is open for a version, an instance flag set and a device flag
// set. Only the gate is tested, so no dispatch table is filled.
TEST(DispatchTable, DeviceGating) {
  vk_instance_extension_flags no_inst = {};
  vk_device_extension_flags none = {}, shader_object = {}, eds = {}, dyn3 = {}, clamp = {}, rt1 = {}, rt = {};
  shader_object.EXT_shader_object = true;
  // Copies the set built so far and adds one flag, so clamp holds both extensions. The copy must
  // come after shader_object is complete; rt is built from rt1 in the same way.
  clamp = shader_object;
  clamp.EXT_depth_clamp_control = true;
  rt1.KHR_ray_tracing_maintenance1 = true;
  rt = rt1;
  rt.KHR_ray_tracing_pipeline = true;
  eds.EXT_extended_dynamic_state = true;
  dyn3.EXT_extended_dynamic_state3 = true;
  vk_instance_extension_flags debug_utils = {};
  debug_utils.EXT_debug_utils = true;

  struct Case {
    const char *name;
    uint32_t version;
    const vk_instance_extension_flags *inst;
    // Null stands for a query made above the device level, where no set of enabled device
    // extensions exists yet.
    const vk_device_extension_flags *dev;
    bool open;
  } cases[] = {
      {"vkCmdSetCullModeEXT", V1_4, &no_inst, &shader_object, true},
      {"vkCmdSetCullModeEXT", V1_4, &no_inst, &eds, true},
      {"vkCmdSetCullModeEXT", V1_4, &no_inst, &none, false},
      {"vkCmdSetCullModeEXT", V1_4, &no_inst, &dyn3, false},
      // Above the device level every device extension counts as available.
      {"vkCmdSetCullModeEXT", VK_API_VERSION_1_0, &no_inst, nullptr, true},
      {"vkCmdSetCullMode", V1_2, &no_inst, &eds, false},
      {"vkCmdSetCullMode", V1_2, &no_inst, nullptr, false},
      {"vkCmdSetCullMode", VK_API_VERSION_1_3, &no_inst, &none, true},
      {"vkCmdSetPolygonModeEXT", V1_4, &no_inst, &dyn3, true},
      {"vkCmdSetPolygonModeEXT", V1_4, &no_inst, &eds, false},
      // A command that an extension brings only together with another
      // needs both.
      {"vkCmdSetDepthClampRangeEXT", V1_4, &no_inst, &shader_object, false},
      {"vkCmdSetDepthClampRangeEXT", V1_4, &no_inst, &clamp, true},
      {"vkCmdTraceRaysIndirect2KHR", V1_4, &no_inst, &rt1, false},
      {"vkCmdTraceRaysIndirect2KHR", V1_4, &no_inst, &rt, true},
      {"vkCmdTraceRaysIndirect2KHR", V1_4, &no_inst, nullptr, true},
      {"vkCmdSetVertexInputEXT", V1_4, &no_inst, &shader_object, true},
      {"vkCmdSetVertexInputEXT", V1_4, &no_inst, &eds, false},
      {"vkSetDebugUtilsObjectNameEXT", V1_4, &no_inst, nullptr, false},
      {"vkSetDebugUtilsObjectNameEXT", V1_4, &debug_utils, &none, true},
      {"vkCmdBeginDebugUtilsLabelEXT", V1_4, &debug_utils, &none, true},
      {"vkCmdBeginDebugUtilsLabelEXT", V1_4, &no_inst, nullptr, false},
      {"vkGetDeviceProcAddr", VK_API_VERSION_1_0, &no_inst, &none, true},
      {"vkQueueSubmit2", VK_API_VERSION_1_3, &no_inst, &none, true},
      {"vkQueueSubmit2", V1_2, &no_inst, &none, false},
      {"vkCmdPushDescriptorSetWithTemplateKHR", V1_4, &no_inst, &none, false},
      // The common shader-object and pipeline-binary commands stay hidden
      // while their extensions are not enabled.
      {"vkCreateShadersEXT", V1_4, &no_inst, &none, false},
      {"vkGetShaderBinaryDataEXT", V1_4, &no_inst, &shader_object, true},
      {"vkCreatePipelineBinariesKHR", V1_4, &no_inst, &none, false},
  };
  for (const Case &c : cases) {
    ASSERT_GE(vk_device_entrypoint_index(c.name), 0) << c.name;
    // Versions are printed in hex because their fields are packed bits: 1.3 prints as 403000, with
    // the minor number readable in the fourth digit from the right.
    EXPECT_EQ(device_gate(c.name, c.version, c.inst, c.dev), c.open) << c.name << " version " << std::hex << c.version;
  }
  // With everything enabled, only the index can close the gate. Both the first index past the end
  // and the -1 of a failed name lookup have to be refused.
  EXPECT_FALSE(vk_device_entrypoint_is_enabled(VK_DEVICE_ENTRYPOINT_COUNT, V1_4, &kAllInst, &kAllDev));
  EXPECT_FALSE(vk_device_entrypoint_is_enabled(-1, V1_4, &kAllInst, &kAllDev));
}

// Names that share a slot are still gated one by one. The extension opens only the KHR name and
// the core version only the core name, so neither stands in for the other.
TEST(DispatchTable, InstanceAndPhysicalDeviceGating) {
  vk_instance_extension_flags none = {}, groups = {}, props2 = {};
  groups.KHR_device_group_creation = true;
  props2.KHR_get_physical_device_properties2 = true;
  auto inst = [](const char *n, uint32_t v, const vk_instance_extension_flags *e) {
    return vk_instance_entrypoint_is_enabled(vk_instance_entrypoint_index(n), v, e);
  };
  auto pd = [](const char *n, uint32_t v, const vk_instance_extension_flags *e) {
    return vk_physical_device_entrypoint_is_enabled(vk_physical_device_entrypoint_index(n), v, e);
  };
  EXPECT_FALSE(inst("vkEnumeratePhysicalDeviceGroups", VK_API_VERSION_1_0, &groups));
  EXPECT_TRUE(inst("vkEnumeratePhysicalDeviceGroups", VK_API_VERSION_1_1, &none));
  EXPECT_TRUE(inst("vkEnumeratePhysicalDeviceGroupsKHR", VK_API_VERSION_1_0, &groups));
  EXPECT_FALSE(inst("vkEnumeratePhysicalDeviceGroupsKHR", V1_4, &none));
  EXPECT_FALSE(inst("vkEnumerateInstanceVersion", VK_API_VERSION_1_0, &none));
  // Open without any flag because the command comes from a device extension, and the instance
  // flags say nothing about those. The tool-properties and present-rectangles cases below are open
  // for the same reason, while the surface query depends on an instance extension and stays
  // closed.
  EXPECT_TRUE(inst("vkGetExternalComputeQueueDataNV", VK_API_VERSION_1_0, &none));
  EXPECT_TRUE(inst("vkCreateInstance", VK_API_VERSION_1_0, &none));
  // Any version with a major number passes the 1.0 gate, even past 1.x.
  EXPECT_TRUE(inst("vkCreateInstance", VK_MAKE_API_VERSION(0, 2, 0, 0), &none));
  // Version 0 has major number 0 and so fails even the 1.0 gate.
  EXPECT_FALSE(inst("vkCreateInstance", 0, &none));
  EXPECT_TRUE(pd("vkGetPhysicalDeviceFeatures2KHR", VK_API_VERSION_1_0, &props2));
  EXPECT_FALSE(pd("vkGetPhysicalDeviceFeatures2KHR", V1_4, &none));
  EXPECT_FALSE(pd("vkGetPhysicalDeviceFeatures2", VK_API_VERSION_1_0, &props2));
  EXPECT_TRUE(pd("vkGetPhysicalDeviceToolPropertiesEXT", VK_API_VERSION_1_0, &none));
  EXPECT_FALSE(pd("vkGetPhysicalDeviceToolProperties", V1_2, &none));
  EXPECT_TRUE(pd("vkGetPhysicalDevicePresentRectanglesKHR", VK_API_VERSION_1_0, &none));
  EXPECT_FALSE(pd("vkGetPhysicalDeviceSurfaceSupportKHR", V1_4, &none));
}

// Shows how a driver table and a common table are layered. The driver fills first in overwrite
// mode, then the common code fills only what is still null, so the order of the two calls decides
// who wins.
TEST(DispatchTable, FillModes) {
  const int core = vk_physical_device_entrypoint_index("vkGetPhysicalDeviceFeatures2");
  const int khr = vk_physical_device_entrypoint_index("vkGetPhysicalDeviceFeatures2KHR");
  vk_physical_device_entrypoint_table driver = {}, common = {};
  auto *d = reinterpret_cast<PFN_vkVoidFunction *>(&driver);
  auto *c = reinterpret_cast<PFN_vkVoidFunction *>(&common);
  d[khr] = tag(7);   // the driver implements only the KHR name
  c[core] = tag(8);  // the common code has the core one
  c[0] = tag(9);     // and something the driver lacks
  vk_physical_device_dispatch_table disp;
  vk_physical_device_dispatch_table_from_entrypoints(&disp, &driver, true);
  vk_physical_device_dispatch_table_from_entrypoints(&disp, &common, false);
  vk_instance_extension_flags props2 = {};
  props2.KHR_get_physical_device_properties2 = true;
  // The driver's wins the shared slot; both names reach it once open.
  EXPECT_EQ(vk_physical_device_dispatch_table_get_if_supported(&disp, "vkGetPhysicalDeviceFeatures2", V1_4, &props2),
            tag(7));
  EXPECT_EQ(vk_physical_device_dispatch_table_get_if_supported(&disp, "vkGetPhysicalDeviceFeatures2KHR", V1_4, &props2),
            tag(7));
  EXPECT_EQ(disp.entrypoints[vk_physical_device_entrypoint_slot(0)], tag(9));
  // Overwrite mode clears what was there.
  vk_physical_device_dispatch_table_from_entrypoints(&disp, &driver, true);
  EXPECT_EQ(disp.entrypoints[vk_physical_device_entrypoint_slot(0)], nullptr);
  // A later alias overwrites an earlier one in overwrite mode; the first
  // non-null provider in index order wins when filling gaps.
  d[core] = tag(5);
  vk_physical_device_dispatch_table_from_entrypoints(&disp, &driver, true);
  EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(disp.GetPhysicalDeviceFeatures2), tag(khr > core ? 7 : 5));
  // Must start zeroed: gap filling keeps whatever is non-null, so leftover bytes would pass for
  // pointers already provided.
  vk_physical_device_dispatch_table gaps = {};
  vk_physical_device_dispatch_table_from_entrypoints(&gaps, &driver, false);
  EXPECT_EQ(reinterpret_cast<PFN_vkVoidFunction>(gaps.GetPhysicalDeviceFeatures2), tag(khr > core ? 5 : 7));
}

} // namespace

} // namespace dispatch_table_test
