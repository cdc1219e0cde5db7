// Through the Khronos loader on the simulated GPU: creates a device with
// VK_EXT_shader_module_identifier, a shader module from the SPIR-V file
// given, and prints the module's identifier and the create info's, in hex,
// one per line. Reads nothing but the file; exits non-zero on any failure.
#include <vector>

#include "loader_probe.h"

// Prints identifierSize bytes and not the whole array, because the driver decides how long its
// identifier is.
static void print_id(const VkShaderModuleIdentifierEXT &id) {
  for (uint32_t i = 0; i < id.identifierSize; i++) printf("%02x", id.identifier[i]);
  printf("\n");
}

int main(int argc, char **argv) {
  CHECK(argc == 2);
  FILE *f = fopen(argv[1], "rb");
  CHECK(f);
  // Read in 4-byte words, as SPIR-V is a stream of them. One to three bytes left over at the end
  // make fread return 0 and are dropped.
  std::vector<uint32_t> code;
  uint32_t word;
  while (fread(&word, 4, 1, f) == 1) code.push_back(word);
  fclose(f);

  loader_instance li;
  if (open_loader_instance(li)) return 1;
  PFN_vkGetInstanceProcAddr gipa = li.gipa;
  VkInstance instance = li.instance;
  VkPhysicalDevice pdev = li.pdev;

  const float prio = 1.0f;
  // One queue of family 0 is requested because a device needs at least one; nothing is submitted
  // to it.
  VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
  // Naming the extension is not enough: its feature has to be enabled too, through the pNext chain
  // of the device create info.
  VkPhysicalDeviceShaderModuleIdentifierFeaturesEXT feat = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_MODULE_IDENTIFIER_FEATURES_EXT, nullptr, VK_TRUE};
  const char *ext = "VK_EXT_shader_module_identifier";
  VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &feat, 0, 1, &q, 0, nullptr, 1, &ext};
  VkDevice dev;
  CHECK(reinterpret_cast<PFN_vkCreateDevice>(gipa(instance, "vkCreateDevice"))(pdev, &dci, nullptr, &dev) ==
        VK_SUCCESS);
  auto gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(gipa(instance, "vkGetDeviceProcAddr"));
  auto create = reinterpret_cast<PFN_vkCreateShaderModule>(gdpa(dev, "vkCreateShaderModule"));
  auto destroy = reinterpret_cast<PFN_vkDestroyShaderModule>(gdpa(dev, "vkDestroyShaderModule"));
  auto get_id = reinterpret_cast<PFN_vkGetShaderModuleIdentifierEXT>(gdpa(dev, "vkGetShaderModuleIdentifierEXT"));
  auto get_ci_id = reinterpret_cast<PFN_vkGetShaderModuleCreateInfoIdentifierEXT>(
      gdpa(dev, "vkGetShaderModuleCreateInfoIdentifierEXT"));
  CHECK(create && destroy && get_id && get_ci_id);

  // codeSize is in bytes, hence the word count times 4.
  VkShaderModuleCreateInfo sci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, code.size() * 4,
                                  code.data()};
  VkShaderModule module;
  CHECK(create(dev, &sci, nullptr, &module) == VK_SUCCESS);
  // `b` copies `a` while it holds just the structure type, which has to be set before the driver
  // fills either.
  VkShaderModuleIdentifierEXT a = {VK_STRUCTURE_TYPE_SHADER_MODULE_IDENTIFIER_EXT}, b = a;
  get_id(dev, module, &a);
  // Computed from the create info without the module, so `code` must still be alive. Equal lines
  // in the output mean both ways agree.
  get_ci_id(dev, &sci, &b);
  print_id(a);
  print_id(b);
  // Children go before parents: the module, then its device, then the instance.
  destroy(dev, module, nullptr);
  reinterpret_cast<PFN_vkDestroyDevice>(gdpa(dev, "vkDestroyDevice"))(dev, nullptr);
  reinterpret_cast<PFN_vkDestroyInstance>(gipa(instance, "vkDestroyInstance"))(instance, nullptr);
  return 0;
}
