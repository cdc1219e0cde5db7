// Through the Khronos loader on the simulated GPU: vkCmdCopyBuffer2,
// vkCmdCopyBuffer, vkCmdUpdateBuffer and vkCmdFillBuffer on one host-visible
// buffer, submitted and waited for; every byte of the buffer is compared
// with what the commands must leave. Exits non-zero on any difference.
#include <cstring>
#include <vector>

#include "loader_probe.h"

// Builds a device with one queue and a single mapped buffer, then keeps a second copy of that
// buffer's contents in expect. Each transfer command recorded into the command buffer is followed
// by the same change made to expect with ordinary memory writes, in recording order. Nothing runs
// on the device until the submit; after the wait the mapped bytes are compared with expect, before
// the buffer and its memory are released.
int main() {
  loader_instance li;
  if (open_loader_instance(li)) return 1;
  PFN_vkGetInstanceProcAddr gipa = li.gipa;
  VkInstance instance = li.instance;
  VkPhysicalDevice pdev = li.pdev;
#define IPROC(name) auto name = reinterpret_cast<PFN_##name>(gipa(instance, #name))
  IPROC(vkGetPhysicalDeviceMemoryProperties);
  IPROC(vkCreateDevice);
  IPROC(vkGetDeviceProcAddr);
  IPROC(vkDestroyInstance);
  const float prio = 1.0f;
  VkDeviceQueueCreateInfo q = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, 0, 1, &prio};
  VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &q, 0, nullptr, 0, nullptr};
  VkDevice dev;
  CHECK(vkCreateDevice(pdev, &dci, nullptr, &dev) == VK_SUCCESS);
// Needs dev in scope, so it can be used only after vkCreateDevice has succeeded.
#define DPROC(name) auto name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(dev, #name))
  DPROC(vkGetDeviceQueue);
  DPROC(vkCreateBuffer);
  DPROC(vkAllocateMemory);
  DPROC(vkBindBufferMemory);
  DPROC(vkMapMemory);
  DPROC(vkCreateCommandPool);
  DPROC(vkCmdCopyBuffer2);
  DPROC(vkCmdCopyBuffer);
  DPROC(vkCmdUpdateBuffer);
  DPROC(vkCmdFillBuffer);
  DPROC(vkDestroyBuffer);
  DPROC(vkFreeMemory);
  DPROC(vkDestroyCommandPool);
  DPROC(vkDestroyDevice);
  CHECK(vkCmdCopyBuffer2 && vkCmdCopyBuffer && vkCmdUpdateBuffer && vkCmdFillBuffer);

  constexpr VkDeviceSize size = 256 * 1024;
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size,
                           VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT};
  VkBuffer buf;
  CHECK(vkCreateBuffer(dev, &bi, nullptr, &buf) == VK_SUCCESS);
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(pdev, &mp);
  uint32_t type = 0;
  // Coherent memory lets the CPU write and read through map without flush or invalidate calls.
  const VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  while (type < mp.memoryTypeCount && (mp.memoryTypes[type].propertyFlags & want) != want) type++;
  CHECK(type < mp.memoryTypeCount);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, size, type};
  VkDeviceMemory mem;
  CHECK(vkAllocateMemory(dev, &ai, nullptr, &mem) == VK_SUCCESS);
  CHECK(vkBindBufferMemory(dev, buf, mem, 0) == VK_SUCCESS);
  uint8_t *map = nullptr;
  CHECK(vkMapMemory(dev, mem, 0, size, 0, reinterpret_cast<void **>(&map)) == VK_SUCCESS);
  // The i >> 9 term makes neighbouring 512-byte blocks differ: bytes 0 and 512 are 0 and 1, though
  // i * 31 gives both 0.
  for (VkDeviceSize i = 0; i < size; i++) map[i] = uint8_t(i * 31 + (i >> 9));
  std::vector<uint8_t> expect(map, map + size);

  // The queue family index stays zero, matching the family of the queue created above and fetched
  // below.
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  VkCommandPool pool;
  CHECK(vkCreateCommandPool(dev, &pi, nullptr, &pool) == VK_SUCCESS);
  VkCommandBuffer cb;
  if (begin_commands(vkGetDeviceProcAddr, dev, pool, cb)) return 1;

  // Copies in one command: an odd region drops both to 1-byte blocks.
  const VkBufferCopy2 regions[] = {{VK_STRUCTURE_TYPE_BUFFER_COPY_2, nullptr, 0, 128 * 1024, 40000},
                                   {VK_STRUCTURE_TYPE_BUFFER_COPY_2, nullptr, 77, 200 * 1024 + 3, 1001}};
  VkCopyBufferInfo2 info = {VK_STRUCTURE_TYPE_COPY_BUFFER_INFO_2, nullptr, buf, buf, 2, regions};
  vkCmdCopyBuffer2(cb, &info);
  // Region order does not matter here: the sources end at byte 40000 and the destinations start at
  // 131072.
  for (const VkBufferCopy2 &r : regions) memcpy(&expect[r.dstOffset], &expect[r.srcOffset], r.size);
  // Offsets and size are all multiples of 16, unlike the odd region above.
  const VkBufferCopy v1 = {16, 180 * 1024 + 48, 4096};
  vkCmdCopyBuffer(cb, buf, buf, 1, &v1);
  memcpy(&expect[v1.dstOffset], &expect[v1.srcOffset], v1.size);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(0x5a ^ i);
  // The bytes are taken while recording; offset and size must be multiples of 4, and the size at
  // most 65536.
  vkCmdUpdateBuffer(cb, buf, 100 * 1024 + 4, data.size(), data.data());
  memcpy(&expect[100 * 1024 + 4], data.data(), data.size());
  const uint32_t value = 0xc0ffee11;
  vkCmdFillBuffer(cb, buf, 60 * 1024 + 8, 4 * 20000 + 4, value);
  // 80004 bytes are 20001 words. They span bytes 61448 to 141451, overlapping the first copy's
  // destination, so this must follow that memcpy.
  for (uint32_t i = 0; i < 20001; i++) memcpy(&expect[60 * 1024 + 8 + 4 * i], &value, 4);
  // VK_WHOLE_SIZE fills to the buffer's end, here 36 bytes or nine words.
  vkCmdFillBuffer(cb, buf, size - 36, VK_WHOLE_SIZE, 0);
  memset(&expect[size - 36], 0, 36);

  VkQueue queue;
  vkGetDeviceQueue(dev, 0, 0, &queue);
  if (submit_and_wait(vkGetDeviceProcAddr, dev, queue, cb)) return 1;
  // Also caps the output: the scan stops after eight differences.
  int bad = 0;
  for (VkDeviceSize i = 0; i < size && bad < 8; i++)
    if (map[i] != expect[i]) {
      fprintf(stderr, "byte %llu is 0x%02x, not 0x%02x\n", (unsigned long long)i, map[i], expect[i]);
      bad++;
    }
  // Destroying the pool frees cb too, and freeing mem below unmaps it, so map must not be read
  // afterwards.
  vkDestroyCommandPool(dev, pool, nullptr);
  vkDestroyBuffer(dev, buf, nullptr);
  vkFreeMemory(dev, mem, nullptr);
  vkDestroyDevice(dev, nullptr);
  vkDestroyInstance(instance, nullptr);
  if (bad) return 1;
  printf("ok\n");
  return 0;
}
