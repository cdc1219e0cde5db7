/*
 * Declares the driver's configuration options as one static table and turns their resolved
 * settings into a plain ko_options struct. Small constexpr builders make the entries, which carry
 * a name, type, default, help text and, for numbers, an allowed range. kovra_parse_ucf_options
 * hands the table to the ucf library, lets it resolve the configuration and then reads the
 * driver's own options back by name. The names therefore tie the table to the reads, and the
 * compiler checks neither their spelling nor the type asked for. Entries such as the vk_x11_ and
 * vk_wsi_ ones stay in the cache and get no ko_options field.
 */
#include "zelphi/vulkan/ko_options.h"

namespace {

// A heading rather than a setting. Its name stays null, so there is nothing to query it by, and
// the entries up to the next heading belong to it. A heading still takes a slot of the table and
// counts towards KO_NUM_UCF_OPTIONS.
constexpr ucfOptionDesc section(const char *title) {
  // The empty braces zero all fields first, so what a builder leaves unset has a defined value in
  // the finished table.
  ucfOptionDesc d{};
  d.desc = title;
  d.type = UCF_SECTION;
  return d;
}

// The type tag and the default member written must agree, here UCF_BOOL with def.b, because only
// the tag tells a reader of the entry which member holds the default. A boolean has no range, so
// both range fields stay zero.
constexpr ucfOptionDesc opt_bool(const char *name, bool def, const char *desc) {
  ucfOptionDesc d{};
  d.desc = desc;
  d.name = name;
  d.type = UCF_BOOL;
  d.def.b = def;
  return d;
}

// The numbers come in the order default, minimum, maximum. All three are int32_t, so a swapped
// pair still compiles, and nothing here checks that the default lies in the range. For example, 0,
// 0, 999 means a default of 0 and a range of 0 to 999.
constexpr ucfOptionDesc opt_int(const char *name, int32_t def, int32_t min, int32_t max, const char *desc) {
  ucfOptionDesc d{};
  d.desc = desc;
  d.name = name;
  d.type = UCF_INT;
  d.def.i = def;
  d.range_min.i = min;
  d.range_max.i = max;
  return d;
}

// Takes its numbers in the same order as opt_int but stores them through the f members, which must
// match UCF_FLOAT.
constexpr ucfOptionDesc opt_float(const char *name, float def, float min, float max, const char *desc) {
  ucfOptionDesc d{};
  d.desc = desc;
  d.name = name;
  d.type = UCF_FLOAT;
  d.def.f = def;
  d.range_min.f = min;
  d.range_max.f = max;
  return d;
}

// Keeps the default as a pointer without copying the text, so it must live as long as the table.
// The string literals used below do.
constexpr ucfOptionDesc opt_string(const char *name, const char *def, const char *desc) {
  ucfOptionDesc d{};
  d.desc = desc;
  d.name = name;
  d.type = UCF_STRING;
  d.def.str = def;
  return d;
}

} // namespace

// The array bound comes from the header and counts the three headings as well as the 31 settings,
// 34 in all. Raise it together with the table: one entry too many fails to compile, but one too
// few silently leaves a zeroed entry at the end. A new driver option also needs a ko_options field
// and a query in kovra_parse_ucf_options, or its setting has no effect on that struct.
const ucfOptionDesc ko_ucf_options[KO_NUM_UCF_OPTIONS] = {
    section("Debugging"),
    opt_bool("ko_dont_care_as_load", false,
             "Treat VK_ATTACHMENT_LOAD_OP_DONT_CARE as LOAD_OP_LOAD, workaround on tiler GPUs for games that "
             "confuse these two load ops"),
    opt_int("force_vk_vendor", 0, -1, 2147483647, "Override GPU vendor id"),
    opt_string("force_vk_devicename", "", "Override Vulkan deviceName."),
    opt_bool("vk_wsi_force_bgra8_unorm_first", false,
             "Force vkGetPhysicalDeviceSurfaceFormatsKHR to return VK_FORMAT_B8G8R8A8_UNORM as the first format"),
    opt_bool("vk_wsi_force_swapchain_to_current_extent", false,
             "Force VkSwapchainCreateInfoKHR::imageExtent to be VkSurfaceCapabilities2KHR::currentExtent"),
    opt_bool("vk_wsi_disable_unordered_submits", false,
             "Disable unordered WSI submits to workaround application synchronization bugs"),
    opt_bool("vk_x11_ignore_suboptimal", false, "Force the X11 WSI to never report VK_SUBOPTIMAL_KHR"),

    section("Miscellaneous"),
    opt_bool("disable_conservative_lrz", false, "Disable conservative LRZ"),
    opt_bool("ko_dont_reserve_descriptor_set", false,
             "Don't internally reserve one of the HW descriptor sets for descriptor set dynamic offset support, "
             "this frees up an extra descriptor set at the cost of that feature"),
    opt_bool("ko_allow_oob_indirect_ubo_loads", false,
             "Some D3D11 games rely on out-of-bounds indirect UBO loads to return real values from underlying "
             "bound descriptor, this prevents us from lowering indirectly accessed UBOs to consts"),
    opt_bool("ko_enable_d24s8_border_color_workaround", false,
             "Disable UBWC for D24S8 images with VK_IMAGE_USAGE_SAMPLED_BIT when customBorderColorWithoutFormat "
             "is enabled"),
    opt_bool("ko_enable_fast_border_color_for_undefined_formats", false,
             "Enables fast border color HW feature for VK_FORMAT_UNDEFINED sampler formats."),
    opt_bool("ko_use_tex_coord_round_nearest_even_mode", false,
             "Use D3D-compliant round-to-nearest-even mode for texture coordinates"),
    opt_bool("ko_ignore_frag_depth_direction", false, "Ignore direction specified for gl_FragDepth output"),
    opt_bool("ko_enable_softfloat32", false,
             "Enable software emulation of float32 denorms, which is required for D3D12 SM6.2 support but is not "
             "encouraged for native Vulkan apps"),
    opt_bool("ko_emulate_alpha_to_coverage", false,
             "Enable emulation of alpha-to-coverage in the shader, which provides improved visual quality for many "
             "games at the cost of some performance"),
    opt_bool("ko_override_uncached_as_cache_coherent", false,
             "Replaces uncached-host allocations with cached-coherent-host when possible. Only useful under x86 "
             "emulation where memory accesses tend to be atomic"),
    opt_bool("ko_restrict_subgroup_size_64", false,
             "Restrict subgroup size to 64 (instead of a max of 128) to work around games assuming desktop GPU "
             "32/64 sizes"),
    opt_bool("ko_emulate_second_queue", false,
             "Provide a second queue for applications that require it, like the Android framework"),
    opt_int("ko_override_graphics_shader_version", 0, 0, 255,
            "Override graphics shader version to force recompilation when KO_BUILD_ID_OVERRIDE is enabled."),
    opt_int("ko_override_compute_shader_version", 0, 0, 255,
            "Override compute shader version to force recompilation when KO_BUILD_ID_OVERRIDE is enabled."),
    opt_bool("ko_enable_texel_buffer_emulation", false,
             "Emulate texel buffers to allow a higher limit for elements that is in line with what some D3D12 "
             "games expect"),
    opt_bool("ko_enable_ssbo_emulation", false,
             "Emulate SSBOs to allow a higher limit for elements that is in line with what some D3D12 games expect"),
    opt_float("heap_memory_percent", 0.0f, 0.0f, 1.0f,
              "Percentage of total system memory to report as gpu heap memory (0 = driver default)"),

    section("Performance"),
    opt_bool("ko_allow_concurrent_binning", false,
             "Allow concurrent binning on A7XX+, the CB is disabled by default because it regresses performance on "
             "desktop games"),
    opt_string("ko_autotune_algorithm", "", "Set the preferred autotune algorithm"),
    opt_bool("adaptive_sync", true, "Adapt the monitor sync to the application performance (when possible)"),
    opt_int("vk_x11_override_min_image_count", 0, 0, 999,
            "Override the VkSurfaceCapabilitiesKHR::minImageCount (0 = no override)"),
    opt_bool("vk_x11_strict_image_count", false,
             "Force the X11 WSI to create exactly the number of image specified by the application in "
             "VkSwapchainCreateInfoKHR::minImageCount"),
    opt_bool("vk_x11_ensure_min_image_count", false,
             "Force the X11 WSI to create at least the number of image specified by the driver in "
             "VkSurfaceCapabilitiesKHR::minImageCount"),
    opt_bool("vk_google_display_timing", false,
             "Expose VK_GOOGLE_display_timing even if fully conformant support can't be guaranteed on all enabled "
             "surface types, e.g., (X)Wayland"),
};

// Fills all fields of `out`, so the caller need not initialise it. A field added to ko_options
// without a line here would keep whatever the caller's memory held.
void kovra_parse_ucf_options(ucfOptionCache *cache, ucfOptionCache *info, const ucfConfigQuery *query,
                             ko_options *out) {
  // Must come first, because `info` is what the next call is given to learn which options exist,
  // with their types and defaults.
  ucfParseOptionInfo(info, ko_ucf_options, KO_NUM_UCF_OPTIONS);
  // The queries below read `cache`, so they give resolved values only after this call.
  ucfParseConfigFiles(cache, info, query);

  // Each query must use the suffix of the option's type in the table: b for boolean, i for
  // integer, f for float and str for string.
  out->dont_care_as_load = ucfQueryOptionb(cache, "ko_dont_care_as_load");
  out->force_vk_vendor = ucfQueryOptioni(cache, "force_vk_vendor");
  // Only the pointer is kept, so `cache` must outlive `out` and any copy of it. The same holds for
  // autotune_algorithm.
  out->force_vk_devicename = ucfQueryOptionstr(cache, "force_vk_devicename");
  out->disable_conservative_lrz = ucfQueryOptionb(cache, "disable_conservative_lrz");
  out->dont_reserve_descriptor_set = ucfQueryOptionb(cache, "ko_dont_reserve_descriptor_set");
  out->allow_oob_indirect_ubo_loads = ucfQueryOptionb(cache, "ko_allow_oob_indirect_ubo_loads");
  out->enable_d24s8_border_color_workaround = ucfQueryOptionb(cache, "ko_enable_d24s8_border_color_workaround");
  out->enable_fast_border_color_for_undefined_formats =
      ucfQueryOptionb(cache, "ko_enable_fast_border_color_for_undefined_formats");
  out->use_tex_coord_round_nearest_even_mode = ucfQueryOptionb(cache, "ko_use_tex_coord_round_nearest_even_mode");
  out->ignore_frag_depth_direction = ucfQueryOptionb(cache, "ko_ignore_frag_depth_direction");
  out->enable_softfloat32 = ucfQueryOptionb(cache, "ko_enable_softfloat32");
  out->emulate_alpha_to_coverage = ucfQueryOptionb(cache, "ko_emulate_alpha_to_coverage");
  out->override_uncached_as_cache_coherent = ucfQueryOptionb(cache, "ko_override_uncached_as_cache_coherent");
  out->restrict_subgroup_size_64 = ucfQueryOptionb(cache, "ko_restrict_subgroup_size_64");
  out->emulate_second_queue = ucfQueryOptionb(cache, "ko_emulate_second_queue");
  out->override_graphics_shader_version = ucfQueryOptioni(cache, "ko_override_graphics_shader_version");
  out->override_compute_shader_version = ucfQueryOptioni(cache, "ko_override_compute_shader_version");
  out->enable_texel_buffer_emulation = ucfQueryOptionb(cache, "ko_enable_texel_buffer_emulation");
  out->enable_ssbo_emulation = ucfQueryOptionb(cache, "ko_enable_ssbo_emulation");
  // Despite the name, the table limits this to 0.0 to 1.0, so half of the memory is 0.5 and not
  // 50.
  out->heap_memory_percent = ucfQueryOptionf(cache, "heap_memory_percent");
  out->allow_concurrent_binning = ucfQueryOptionb(cache, "ko_allow_concurrent_binning");
  out->autotune_algorithm = ucfQueryOptionstr(cache, "ko_autotune_algorithm");
}
