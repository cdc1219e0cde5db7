/* Variant serialization (pipeline-cache blobs) and the back end's own disk
 * cache, which share one body format. */
#pragma once

struct blob;
struct blob_reader;
struct qsc_compiler;
struct qsc_shader;
struct qsc_shader_variant;

/* Appends the pipeline-cache blob of a main variant (and its twin). */
void qsc_store_variant(struct blob *blob, const struct qsc_shader_variant *v);
/* Reads one back under parent; null, with the reader in its overrun state,
 * when the data is short or out of its limits. */
struct qsc_shader_variant *qsc_retrieve_variant(struct blob_reader *blob, struct qsc_compiler *compiler,
                                                void *parent);

/* Digest of the variant's code and wave size, into digest_hex. */
void qsc_variant_hash(struct qsc_shader_variant *v);
/* The same digest as text (65 bytes); false when it could not be computed. */
bool qsc_variant_digest(const struct qsc_shader_variant *v, char text[65]);
/* The shader's cache_digest over its IR (names stripped) and create info. */
void qsc_shader_compute_cache_digest(struct qsc_shader *shader);

void qsc_disk_cache_init(struct qsc_compiler *compiler);
void qsc_disk_cache_destroy(struct qsc_compiler *compiler);
/* Fills the variant (and its twin) from the disk cache; false on a miss. */
bool qsc_disk_cache_retrieve(struct qsc_shader *shader, struct qsc_shader_variant *v);
void qsc_disk_cache_store(struct qsc_shader *shader, const struct qsc_shader_variant *v);
