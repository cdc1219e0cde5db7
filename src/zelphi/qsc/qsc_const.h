/*
 * The constant file of a variant: regions allocated one after another in a
 * fixed order (the contract by which the driver fills it), the driver
 * parameters, the constant limit and the immediates that follow the regions.
 * Units: regions and limits in vec4s; registers and immediates in components.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

struct qsc_compiler;
struct qsc_shader_variant;
struct pyr_shader;
struct pyr_builder;
struct pyr_def;
struct pyr_intrinsic_instr;

enum qsc_const_region_kind : uint32_t {
   QSC_CONST_PUSH_CONSTS = 0,
   QSC_CONST_DYN_DESCRIPTOR_OFFSET = 1,
   QSC_CONST_INLINE_UNIFORM_ADDRS = 2,
   QSC_CONST_DRIVER_PARAMS = 3,
   QSC_CONST_UBO_RANGES = 4,
   QSC_CONST_PREAMBLE = 5,
   QSC_CONST_GLOBAL = 6,
   QSC_CONST_UBO_PTRS = 7,
   QSC_CONST_IMAGE_DIMS = 8,
   QSC_CONST_TFBO = 9,
   QSC_CONST_PRIMITIVE_PARAM = 10,
   QSC_CONST_PRIMITIVE_MAP = 11,
   QSC_CONST_BINDLESS_BASE = 12,
   QSC_CONST_REGION_COUNT = 13,
};

/* v rounded up to a multiple of a (a 0: v). */
static inline uint32_t qsc_align_up(uint32_t v, uint32_t a)
{
   return a ? (v + a - 1) / a * a : v;
}

/* What the shared push-constant range of size (geom in the geometry stages)
 * vec4s costs a variant compiled for the safe constant length. */
static inline uint32_t qsc_safe_shared_vec4(uint32_t size, uint32_t geom)
{
   uint32_t a = (geom + 3) / 4, b = (size + 4) / 5;
   return qsc_align_up(a > b ? a : b, 4);
}

/* The region's name as listings print it. */
const char *qsc_const_region_name(unsigned kind);

struct qsc_const_region {
   uint32_t start; /* vec4s */
   uint32_t size;
   uint32_t reserved_size;
   uint32_t reserved_align;
};

struct qsc_const_regions {
   struct qsc_const_region region[QSC_CONST_REGION_COUNT];
   uint32_t regions_end;    /* end of the last allocated region */
   uint32_t reserved_total; /* reservations not yet allocated, each size + align - 1 */
};
static_assert(sizeof(qsc_const_regions) == 216, "layout");

struct qsc_driver_ubo {
   int32_t binding; /* -1: none yet */
   uint32_t dwords;
};

struct qsc_image_table {
   uint32_t image_mask;
   uint32_t image_count;
   uint32_t image_offsets[32]; /* dwords inside region 8 */
};

#define QSC_MAX_UBO_RANGES 32

struct qsc_ubo_range {
   uint32_t block;
   uint16_t bindless_base;
   uint8_t bindless;
   uint8_t pad;
   uint32_t offset;    /* bytes into the constant file */
   uint32_t from_byte; /* range of the UBO */
   uint32_t to_byte;
};

struct qsc_ubo_state {
   struct qsc_ubo_range range[QSC_MAX_UBO_RANGES];
   uint32_t num_enabled;
   uint32_t range_bytes;
};

struct qsc_const_state {
   uint32_t num_ubos;
   uint32_t app_ubo_count;
   uint32_t num_driver_params; /* dwords */
   struct qsc_driver_ubo large_consts_ubo;
   struct qsc_driver_ubo driver_param_ubo;
   struct qsc_driver_ubo prim_map_ubo;
   struct qsc_driver_ubo prim_param_ubo;
   struct qsc_const_regions regions;
   struct qsc_image_table image_table;
   struct qsc_ubo_state ubo_state;
   uint32_t push_const_mode;
};
static_assert(offsetof(qsc_const_state, regions) == 44, "layout");
static_assert(sizeof(qsc_const_state) == 44 + 216 + 136 + 648 + 4, "no padding");

/* Region allocation. */
void qsc_const_alloc(struct qsc_const_regions *r, unsigned kind, uint32_t size, uint32_t align);
void qsc_const_reserve_space(struct qsc_const_regions *r, unsigned kind, uint32_t size, uint32_t align);
void qsc_const_free_reserved_space(struct qsc_const_regions *r, unsigned kind);
void qsc_const_alloc_all_reserved_space(struct qsc_const_regions *r);

/* Allocates the driver-parameter region for *dwords dwords (rounded up to a
 * multiple of 4 in place). */
void qsc_alloc_driver_params(struct qsc_const_regions *r, uint32_t *dwords,
                             const struct qsc_compiler *compiler, unsigned stage);

/* The driver-parameter slot of an intrinsic: false when it is none; else the
 * dword index and the extra dwords of the per-view parameters. */
bool qsc_get_driver_param_info(const struct pyr_shader *shader, const struct pyr_intrinsic_instr *intr,
                               uint32_t out[2]);
uint32_t qsc_pyr_scan_driver_consts(const struct qsc_compiler *compiler, const struct pyr_shader *shader,
                                    struct qsc_image_table *image_table);
void qsc_setup_const_state(const struct pyr_shader *shader, struct qsc_shader_variant *v,
                           struct qsc_const_state *cs);

/* The constant layout a variant reads (its main variant's for a twin). */
struct qsc_const_state *qsc_variant_const_state(const struct qsc_shader_variant *v);
/* The constant limit of a variant in vec4s. */
uint32_t qsc_variant_const_limit(const struct qsc_shader_variant *v);
uint32_t qsc_const_state_get_free_space(const struct qsc_shader_variant *v, const struct qsc_const_state *cs,
                                        uint32_t align);

/* The binding a driver UBO is loaded from, assigned on first use after the
 * shader's own UBOs (the shader's UBO count grows past it); a twin takes its
 * main variant's large-constants binding. */
uint32_t qsc_driver_ubo_binding(struct pyr_shader *shader, const struct qsc_shader_variant *v,
                                struct qsc_driver_ubo *ubo);

/* Driver-UBO loads (IR builders): the UBO's binding is assigned on first
 * use as above; loads grow its size to cover what they read. */
struct pyr_def *qsc_get_driver_consts_ubo(struct pyr_builder *b, const struct qsc_shader_variant *v);
struct pyr_def *qsc_load_driver_ubo(struct pyr_builder *b, unsigned components, struct qsc_driver_ubo *ubo,
                                    unsigned dword);
struct pyr_def *qsc_load_driver_ubo_indirect(struct pyr_builder *b, unsigned components,
                                             struct qsc_driver_ubo *ubo, unsigned dword,
                                             struct pyr_def *index, unsigned count);
/* For twins: the same load, leaving the UBO's size alone. */
struct pyr_def *qsc_load_shared_driver_ubo(struct pyr_builder *b, unsigned components,
                                           struct qsc_driver_ubo *ubo, unsigned dword);
/* Declares the driver UBO as a UBO variable of the given name holding its
 * dwords (and widens variables already bound there); nothing when it has no
 * binding. */
void qsc_update_driver_ubo(struct pyr_shader *shader, const struct qsc_driver_ubo *ubo, const char *name);

/* Immediates. 0xffff: no register (keep the value in a register). */
#define QSC_NO_CONST_REG 0xffffu
bool qsc_const_ensure_imm_size(struct qsc_shader_variant *v, uint32_t count);
uint32_t qsc_const_find_imm(const struct qsc_shader_variant *v, uint32_t value);
uint32_t qsc_const_add_imm(struct qsc_shader_variant *v, uint32_t value);
uint32_t qsc_const_imm_index_to_reg(const struct qsc_const_state *cs, uint32_t index);
