// Trace points: recording into fake GPU buffers, flushing and processing,
// and the golden text, CSV and JSON output and range report.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "util/os_misc.h"
#include "util/u_trace.h"

namespace u_trace_test {

namespace {

// The fake GPU: buffers are host memory, a command stream is a script of
// the timestamps the GPU will write (-1: the last one stands for this event).
struct FakeBuffer {
  std::vector<uint8_t> data;
};

struct FakeCs {
  std::deque<int64_t> ts;
};

// Counts the callbacks. The context carries a pointer to this object in pctx, so it must outlive
// the context.
struct FakeDriver {
  int buffers_created = 0, buffers_deleted = 0, reads = 0, captures = 0, flush_deleted = 0;
  std::vector<uint64_t> sizes;
};

FakeDriver *driver(u_trace_context *c) { return static_cast<FakeDriver *>(c->pctx); }

void *create_buffer(u_trace_context *c, uint64_t size) {
  driver(c)->buffers_created++;
  driver(c)->sizes.push_back(size);
  auto *b = new FakeBuffer;
  b->data.resize(size);
  return b;
}
void delete_buffer(u_trace_context *c, void *b) {
  driver(c)->buffers_deleted++;
  delete static_cast<FakeBuffer *>(b);
}
// Plays the GPU's timestamp write. An exhausted script yields 1, so tests that don't care about
// times can pass an empty stream. A negative entry is used up but writes nothing and returns
// false, which makes the event share the slot before it.
bool record_ts(u_trace *, void *cs, void *b, uint64_t offset, uint32_t) {
  auto *s = static_cast<FakeCs *>(cs);
  int64_t v = s->ts.empty() ? 1 : s->ts.front();
  if (!s->ts.empty()) s->ts.pop_front();
  if (v < 0) return false;
  memcpy(&static_cast<FakeBuffer *>(b)->data[offset], &v, 8);
  return true;
}
uint64_t read_ts(u_trace_context *c, void *b, uint64_t offset, uint32_t, void *) {
  driver(c)->reads++;
  uint64_t v;
  memcpy(&v, &static_cast<FakeBuffer *>(b)->data[offset], 8);
  return v;
}
// Copies indirect arguments at record time from host memory, with src.bo as a plain pointer, into
// the destination buffer at the given offset.
void capture(u_trace *ut, void *, void *dst, uint64_t offset, u_trace_address src, uint32_t size) {
  driver(ut->utctx)->captures++;
  memcpy(&static_cast<FakeBuffer *>(dst)->data[offset], static_cast<char *>(src.bo) + src.offset, size);
}
const void *get_data(u_trace_context *, void *b, uint64_t offset, uint32_t) {
  return &static_cast<FakeBuffer *>(b)->data[offset];
}
// Flush data in these tests is an int from new, hence the cast before the delete.
void delete_flush_data(u_trace_context *c, void *data) {
  driver(c)->flush_deleted++;
  delete static_cast<int *>(data);
}
// Global and never reset by the fixture, so a test must set it to 0 before it counts.
int copies;
void copy_buffer(u_trace_context *, void *, void *src, uint64_t src_offset, void *dst,
                 uint64_t dst_offset, uint64_t size) {
  copies++;
  auto *s = static_cast<FakeBuffer *>(src), *d = static_cast<FakeBuffer *>(dst);
  memcpy(&d->data[dst_offset], &s->data[src_offset], size);
}

// The 8 is the size of a timestamp, matching the 8 bytes that record_ts and read_ts copy. The 12
// is the room for captured indirect data, enough for the three uint32_t of dispatch_args.
void init_context(u_trace_context *c, FakeDriver *d) {
  u_trace_context_init(c, d, 8, 12, create_buffer, delete_buffer, record_ts, read_ts, capture,
                       get_data, delete_flush_data);
}

// Trace-point kinds.
struct DrawPayload {
  uint32_t n;
};
struct SubPayload {
  uint32_t id;
};

void print_draw(FILE *f, const void *p, const void *) {
  fprintf(f, "n=%u\n", static_cast<const DrawPayload *>(p)->n);
}
void print_draw_json(FILE *f, const void *p, const void *) {
  fprintf(f, "\"n\": \"%u\"", static_cast<const DrawPayload *>(p)->n);
}
void print_sub(FILE *f, const void *p, const void *) {
  fprintf(f, "id=%u\n", static_cast<const SubPayload *>(p)->id);
}
void print_sub_json(FILE *f, const void *p, const void *) {
  fprintf(f, "\"id\": \"%u\"", static_cast<const SubPayload *>(p)->id);
}
void print_sub_range(FILE *f, const void *p) { fprintf(f, "id=%u", static_cast<const SubPayload *>(p)->id); }
// Hash and equality both depend on the id alone, so two payloads that compare equal also hash
// alike. Keep them in step if the payload grows.
uint32_t sub_hash(const void *p) { return static_cast<const SubPayload *>(p)->id + 1; }
bool sub_equals(const void *a, const void *b) {
  return static_cast<const SubPayload *>(a)->id == static_cast<const SubPayload *>(b)->id;
}
// Reads three uint32_t, so the indirect block behind ind must hold at least 12 bytes, the size
// that tp_dispatch declares.
void print_indirect(FILE *f, const void *, const void *ind) {
  const uint32_t *v = static_cast<const uint32_t *>(ind);
  fprintf(f, "x=%u y=%u z=%u\n", v[0], v[1], v[2]);
}
void print_indirect_json(FILE *f, const void *, const void *ind) {
  const uint32_t *v = static_cast<const uint32_t *>(ind);
  fprintf(f, "\"x\": \"%u\", \"y\": \"%u\", \"z\": \"%u\"", v[0], v[1], v[2]);
}

// The initialisers are positional: name, payload size and indirect size come first, the fifth
// value numbers the points from 0 to 5, and the range kind is followed by the text and JSON
// printers and the hash, equality and range printer. A null printer goes with a point that has no
// parameters to show.
const u_trace_point tp_draw = {"draw", sizeof(DrawPayload), 0, 0, 0, U_TRACE_RANGE_NONE,
                               print_draw, print_draw_json, nullptr, nullptr, nullptr};
const u_trace_point tp_begin_pass = {"begin_pass", 0, 0, 0, 1, U_TRACE_RANGE_OPEN,
                                     nullptr, nullptr, nullptr, nullptr, nullptr};
const u_trace_point tp_end_pass = {"end_pass", 0, 0, 0, 2, U_TRACE_RANGE_CLOSE,
                                   nullptr, nullptr, nullptr, nullptr, nullptr};
// Unlike begin_pass, this opening point has a hash, an equality and a range printer, so the range
// report lists ids 1 and 2 as separate nodes.
const u_trace_point tp_begin_sub = {"begin_sub", sizeof(SubPayload), 0, 0, 3, U_TRACE_RANGE_OPEN,
                                    print_sub, print_sub_json, sub_hash, sub_equals, print_sub_range};
const u_trace_point tp_end_sub = {"end_sub", 0, 0, 0, 4, U_TRACE_RANGE_CLOSE,
                                  nullptr, nullptr, nullptr, nullptr, nullptr};
const u_trace_point tp_dispatch = {"dispatch_indirect", 0, 12, 0, 5, U_TRACE_RANGE_NONE,
                                   print_indirect, print_indirect_json, nullptr, nullptr, nullptr};

// u_trace_appendv returns the event's payload storage, and the caller fills it in after the
// append. It must be written before the trace is flushed.
void draw(u_trace *ut, FakeCs *cs, uint32_t n) {
  static_cast<DrawPayload *>(u_trace_appendv(ut, cs, &tp_draw, 0, 0, nullptr, nullptr))->n = n;
}
void sub(u_trace *ut, FakeCs *cs, uint32_t id) {
  static_cast<SubPayload *>(u_trace_appendv(ut, cs, &tp_begin_sub, 0, 0, nullptr, nullptr))->id = id;
}
// For points without a payload; the pointer that the append returns is not used.
void plain(u_trace *ut, FakeCs *cs, const u_trace_point *tp) {
  u_trace_appendv(ut, cs, tp, 0, 0, nullptr, nullptr);
}

const uint32_t dispatch_args[3] = {4, 5, 6};

// Four submissions over frames 0, (any), 5; see the golden outputs.
void run_scenario(u_trace_context *c) {
  // Trace a is flushed three times and b once. A flush empties the trace but leaves it bound to
  // the context, so a can record again straight away.
  u_trace a, b;
  u_trace_init(&a, c);
  u_trace_init(&b, c);
  // One entry for each of the nine events below, in order. The second draw meets -1 and shares
  // 2500. The dispatch records 0, which the outputs show as the previous time, 3000. The ranges
  // then last 2999 - 2000 = 999 ns, 4000 - 3000 = 1000 ns and 1501000 - 1000 = 1500000 ns.
  FakeCs cs{{1000, 2000, 2500, -1, 2999, 3000, 0, 4000, 1501000}};
  plain(&a, &cs, &tp_begin_pass);
  sub(&a, &cs, 1);
  draw(&a, &cs, 1);
  draw(&a, &cs, 2); // shares the previous timestamp
  plain(&a, &cs, &tp_end_sub);
  sub(&a, &cs, 2);
  u_trace_address src = {const_cast<uint32_t *>(dispatch_args), 0};
  uint8_t size = sizeof(dispatch_args);
  u_trace_appendv(&a, &cs, &tp_dispatch, 0, 1, &src, &size); // timestamp 0
  plain(&a, &cs, &tp_end_sub);
  plain(&a, &cs, &tp_end_pass);
  // The int goes with the flush, and the true flag hands it over for release through
  // delete_flush_data. The other flushes pass null and false, so the scenario releases one.
  u_trace_flush(&a, new int(1), 0, true);

  FakeCs cs2{{5000, 6000, 7000, 8000}};
  draw(&b, &cs2, 3);
  // An end iterator taken now marks the place where the next event will go. The range up to the
  // later end iterator therefore covers draws 4 and 5 but not 3 or 6.
  u_trace_iterator from = u_trace_end_iterator(&b);
  draw(&b, &cs2, 4);
  draw(&b, &cs2, 5);
  // The two draws have already used up 6000 and 7000 from the script. Disabling them removes them
  // from the output, so draw 6 follows draw 3 with a difference of 8000 - 5000 = 3000.
  u_trace_disable_event_range(from, u_trace_end_iterator(&b));
  draw(&b, &cs2, 6);
  u_trace_flush(&b, nullptr, 0, false);
  // Both flushes are processed together, so a and b become two batches of frame 0. The true flag
  // ends that frame.
  u_trace_context_process(c, true);

  FakeCs cs3{{9000}};
  draw(&a, &cs3, 7);
  // UINT32_MAX names no frame of its own: the batch lands in frame 1, the one after the frame just
  // ended. The next flush asks for frame 5 and gets it, so frame numbers may jump.
  u_trace_flush(&a, nullptr, UINT32_MAX, false);
  u_trace_context_process(c, false);

  FakeCs cs4{{10000}};
  draw(&a, &cs4, 8);
  u_trace_flush(&a, nullptr, 5, false);
  u_trace_context_process(c, false);
  u_trace_fini(&a);
  u_trace_fini(&b);
}

// Runs the scenario in a fresh process with the given trace flags, writing to
// a file; returns the file's contents and the child's stderr.
struct Output {
  std::string file, out, err;
};
Output scenario_output(const char *traces) {
  char path[] = "/tmp/ombrel_trace_XXXXXX";
  // mkstemp provides a unique path. The descriptor is closed at once because the child opens the
  // file by name.
  int fd = mkstemp(path);
  close(fd);
  // The child is picked by its test name, so this string must follow any renaming of the
  // ScenarioInChild test below. The flags and the path reach it through its environment.
  child_result r = run_in_fresh_process("UTrace.ScenarioInChild",
                                        {{"ZUNA_GPU_TRACES", traces}, {"ZUNA_GPU_TRACEFILE", path}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  FILE *f = fopen(path, "r");
  Output o{f ? read_all(f) : "", r.out, r.err};
  unlink(path);
  return o;
}

// Does nothing in an ordinary run; the golden tests start it in a child process with the trace
// flags they want to check. Its own expectations reach them through the exit status.
TEST(UTrace, ScenarioInChild) {
  SKIP_UNLESS_IN_FRESH_PROCESS();
  FakeDriver d;
  u_trace_context c;
  init_context(&c, &d);
  const bool indirects = c.enabled_traces & U_TRACE_TYPE_INDIRECTS;
  {
    // Sources past the 12-byte block are not captured; never flushed.
    u_trace ut;
    u_trace_init(&ut, &c);
    FakeCs cs;
    // The sources add up to 12 + 4 = 16 bytes. The first fills the block, so the second is left
    // out and one capture is counted instead of two.
    u_trace_address src[2] = {{const_cast<uint32_t *>(dispatch_args), 0},
                              {const_cast<uint32_t *>(dispatch_args), 0}};
    uint8_t sizes[2] = {12, 4};
    u_trace_appendv(&ut, &cs, &tp_dispatch, 0, 2, src, sizes);
    EXPECT_EQ(d.captures, indirects ? 1 : 0);
    u_trace_fini(&ut);
    // The scenario's dispatch is counted from zero again. The buffer counters keep running, since
    // creations and deletions have to balance over both traces.
    d.captures = 0;
  }
  run_scenario(&c);
  u_trace_context_fini(&c);
  // Checked after the context is torn down, when the buffers of processed flushes must be gone
  // too.
  EXPECT_EQ(d.buffers_created, d.buffers_deleted);
  EXPECT_EQ(d.flush_deleted, 1);
  // One read per distinct timestamp of the enabled events.
  EXPECT_EQ(d.reads, 12);
  EXPECT_EQ(d.captures, indirects ? 1 : 0);
}

// The second column is the distance to the previous printed event, for example 1501000 - 4000 =
// 1497000 for end_pass, and restarts at 0 in each batch. Names are indented by three spaces per
// open range. ELAPSED is the last time minus the first: 1501000 - 1000 = 1500000.
const char golden_txt[] =
    "+----- NS -----+ +-- \xce\x94 --+  +----- MSG -----\n"
    "0000000000001000        +0: begin_pass \n"
    "0000000000002000     +1000:    begin_sub id=1\n"
    "0000000000002500      +500:       draw n=1\n"
    "0000000000002500        +0:       draw n=2\n"
    "0000000000002999      +499:    end_sub \n"
    "0000000000003000        +1:    begin_sub id=2\n"
    "0000000000003000        +0:       dispatch_indirect x=4 y=5 z=6\n"
    "0000000000004000     +1000:    end_sub \n"
    "0000000001501000  +1497000: end_pass \n"
    "ELAPSED: 1500000 ns\n"
    "+----- NS -----+ +-- \xce\x94 --+  +----- MSG -----\n"
    "0000000000005000        +0: draw n=3\n"
    "0000000000008000     +3000: draw n=6\n"
    "ELAPSED: 3000 ns\n"
    "END OF FRAME 0\n"
    "+----- NS -----+ +-- \xce\x94 --+  +----- MSG -----\n"
    "0000000000009000        +0: draw n=7\n"
    "ELAPSED: 0 ns\n"
    "END OF FRAME 1\n"
    "+----- NS -----+ +-- \xce\x94 --+  +----- MSG -----\n"
    "0000000000010000        +0: draw n=8\n"
    "ELAPSED: 0 ns\n"
    "END OF FRAME 5\n";

TEST(UTrace, GoldenText) {
  Output o = scenario_output("print,indirects");
  EXPECT_EQ(o.file, golden_txt);
  EXPECT_EQ(o.err, "");
}

TEST(UTrace, GoldenCsv) {
  // Without indirect capture the capturing point prints the zero block.
  Output o = scenario_output("print_csv");
  // The batch number restarts with each frame: frame 0 has batches 0 and 1, frames 1 and 5 have
  // batch 0. A blank line closes the output.
  EXPECT_EQ(o.file,
            "frame,batch,time_ns,event,\n"
            "0,0,1000,begin_pass,\n"
            "0,0,2000,begin_sub,id=1\n"
            "0,0,2500,draw,n=1\n"
            "0,0,2500,draw,n=2\n"
            "0,0,2999,end_sub,\n"
            "0,0,3000,begin_sub,id=2\n"
            "0,0,3000,dispatch_indirect,x=0 y=0 z=0\n"
            "0,0,4000,end_sub,\n"
            "0,0,1501000,end_pass,\n"
            "0,1,5000,draw,n=3\n"
            "0,1,8000,draw,n=6\n"
            "1,0,9000,draw,n=7\n"
            "5,0,10000,draw,n=8\n"
            "\n");
}

TEST(UTrace, GoldenJson) {
  // print_csv loses against print_json.
  Output o = scenario_output("print_csv,print_json,indirects");
  // Separating commas are written before an element and not after it, so the last one in a list
  // leaves no trailing comma. Times are zero-padded strings, while duration_ns is a number.
  EXPECT_EQ(o.file,
            "[\n"
            "{\n\"frame\": 0,\n\"batches\": [\n"
            "{\n\"events\": [\n"
            "{\n\"event\": \"begin_pass\",\n\"time_ns\": \"0000000000001000\",\n\"params\": {}\n}\n"
            ",\n{\n\"event\": \"begin_sub\",\n\"time_ns\": \"0000000000002000\",\n\"params\": {\"id\": \"1\"}\n}\n"
            ",\n{\n\"event\": \"draw\",\n\"time_ns\": \"0000000000002500\",\n\"params\": {\"n\": \"1\"}\n}\n"
            ",\n{\n\"event\": \"draw\",\n\"time_ns\": \"0000000000002500\",\n\"params\": {\"n\": \"2\"}\n}\n"
            ",\n{\n\"event\": \"end_sub\",\n\"time_ns\": \"0000000000002999\",\n\"params\": {}\n}\n"
            ",\n{\n\"event\": \"begin_sub\",\n\"time_ns\": \"0000000000003000\",\n\"params\": {\"id\": \"2\"}\n}\n"
            ",\n{\n\"event\": \"dispatch_indirect\",\n\"time_ns\": \"0000000000003000\",\n"
            "\"params\": {\"x\": \"4\", \"y\": \"5\", \"z\": \"6\"}\n}\n"
            ",\n{\n\"event\": \"end_sub\",\n\"time_ns\": \"0000000000004000\",\n\"params\": {}\n}\n"
            ",\n{\n\"event\": \"end_pass\",\n\"time_ns\": \"0000000001501000\",\n\"params\": {}\n}\n"
            "],\n\"duration_ns\": 1500000\n}\n"
            ",\n{\n\"events\": [\n"
            "{\n\"event\": \"draw\",\n\"time_ns\": \"0000000000005000\",\n\"params\": {\"n\": \"3\"}\n}\n"
            ",\n{\n\"event\": \"draw\",\n\"time_ns\": \"0000000000008000\",\n\"params\": {\"n\": \"6\"}\n}\n"
            "],\n\"duration_ns\": 3000\n}\n"
            "]\n}\n"
            ",\n{\n\"frame\": 1,\n\"batches\": [\n"
            "{\n\"events\": [\n"
            "{\n\"event\": \"draw\",\n\"time_ns\": \"0000000000009000\",\n\"params\": {\"n\": \"7\"}\n}\n"
            "],\n\"duration_ns\": 0\n}\n"
            "]\n}\n"
            ",\n{\n\"frame\": 5,\n\"batches\": [\n"
            "{\n\"events\": [\n"
            "{\n\"event\": \"draw\",\n\"time_ns\": \"0000000000010000\",\n\"params\": {\"n\": \"8\"}\n}\n"
            "],\n\"duration_ns\": 0\n}\n"
            "]\n}\n"
            "\n]");
}

TEST(UTrace, RangeReport) {
  // Nodes by total, largest first; durations at the unit boundaries.
  Output o = scenario_output("ranges");
  // The report goes to stderr, and without a print flag the trace file stays empty.
  EXPECT_EQ(o.file, "");
  // A duration of 999 ns is still printed in ns, and 1000 ns becomes 1.00us. The sub ranges are
  // nested under the pass, and id 2 comes first because its total is larger, although id 1 ran
  // earlier.
  EXPECT_EQ(o.err,
            "TRACEPOINT RANGE STATS:\n"
            "begin_pass (avg/frame=1.50ms avg=1.50ms count=1 total=1.50ms)\n"
            "   begin_sub id=2 (avg/frame=1.00us avg=1.00us count=1 total=1.00us)\n"
            "   begin_sub id=1 (avg/frame=999.00ns avg=999.00ns count=1 total=999.00ns)\n");
}

TEST(UTrace, OutputOffOrToStdout) {
  // Without flags, or with indirect capture alone, events are recorded and
  // processed (the child counts the callbacks) but nothing is printed.
  for (const char *traces : {"", "indirects"}) {
    Output o = scenario_output(traces);
    EXPECT_EQ(o.file, "");
    EXPECT_EQ(o.out.find("+----- NS"), std::string::npos);
  }

  // An unopenable file falls back to stdout.
  child_result r = run_in_fresh_process(
      "UTrace.ScenarioInChild",
      {{"ZUNA_GPU_TRACES", "print"}, {"ZUNA_GPU_TRACEFILE", "/nonexistent/dir/trace.txt"}});
  // A trace file that cannot be opened must not fail the child: its own expectations still hold
  // and the text turns up in its stdout.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("0000000000002500      +500:       draw n=1\n"), std::string::npos) << r.out;
}

TEST(UTrace, UntrustedInChild) {
  SKIP_UNLESS_IN_FRESH_PROCESS();
  os_process_ids ids = {1000, 0, 1000, 1000}; // as in a set-user-id program
  // The ids have to be replaced before init_context, so that the whole life of the context runs
  // under them.
  os_process_ids_override(&ids);
  FakeDriver d;
  u_trace_context c;
  init_context(&c, &d);
  u_trace_context_fini(&c);
}

TEST(UTrace, TraceFileNeedsATrustedIdentity) {
  char path[] = "/tmp/ombrel_trace_XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  // mkstemp was needed just for an unused name. With the file removed, finding it again after the
  // run shows that the child created it.
  unlink(path);
  child_result r = run_in_fresh_process("UTrace.UntrustedInChild",
                                        {{"ZUNA_GPU_TRACES", "print"}, {"ZUNA_GPU_TRACEFILE", path}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(access(path, F_OK), -1) << "the trace file was created";
  unlink(path);
}

// Gives each test a fresh context with one trace bound to it. The trace is finished before its
// context, and the balance of buffers is checked last, so a test must finish any further traces it
// creates itself.
class Recording : public ::testing::Test {
protected:
  void SetUp() override {
    init_context(&c, &d);
    u_trace_init(&ut, &c);
  }
  void TearDown() override {
    u_trace_fini(&ut);
    u_trace_context_fini(&c);
    EXPECT_EQ(d.buffers_created, d.buffers_deleted);
  }
  FakeDriver d;
  u_trace_context c;
  u_trace ut;
};

TEST_F(Recording, TimestampBuffersHold4096Slots) {
  FakeCs cs;
  // The stream is empty, so every draw records the value 1. Equal values still take separate
  // slots, because sharing depends on record_ts returning false and not on the time.
  for (int i = 0; i < 4097; i++) draw(&ut, &cs, i);
  EXPECT_EQ(u_trace_num_events(&ut), 4097u);
  // A buffer holds 4096 * 8 = 32768 bytes. Draw 4097 no longer fits and opens a second buffer, of
  // which it uses 8 bytes.
  ASSERT_EQ(d.sizes, (std::vector<uint64_t>{32768, 32768}));
  auto *bufs = static_cast<u_trace_buffer *>(ut.timestamp_buffers.data);
  EXPECT_EQ(bufs[0].used_B, 32768u);
  EXPECT_EQ(bufs[1].used_B, 8u);
}

TEST_F(Recording, UnrecordedTimestampSharesTheLastSlot) {
  FakeCs cs{{100, -1, -1, 200}};
  for (int i = 0; i < 4; i++) draw(&ut, &cs, i);
  auto **ev = static_cast<u_trace_event **>(ut.events.data);
  // Events 1 and 2 take the offset of event 0. Event 3 gets the next slot at 8, so four events use
  // 2 * 8 = 16 bytes.
  EXPECT_EQ(ev[1]->ts_offset, ev[0]->ts_offset);
  EXPECT_EQ(ev[2]->ts_offset, ev[0]->ts_offset);
  EXPECT_EQ(ev[3]->ts_offset, 8u);
  EXPECT_EQ(static_cast<u_trace_buffer *>(ut.timestamp_buffers.data)->used_B, 16u);
}

TEST_F(Recording, CloneAppendCopiesEachSourceBufferOnce) {
  FakeCs cs{{10, 20, 30}};
  for (int i = 0; i < 3; i++) draw(&ut, &cs, i);
  u_trace into;
  u_trace_init(&into, &c);
  copies = 0;
  u_trace_iterator begin = u_trace_begin_iterator(&ut), end = u_trace_end_iterator(&ut);
  // An empty range must neither copy a buffer nor add an event. The null command stream is fine
  // here because copy_buffer ignores it.
  u_trace_clone_append(begin, begin, &into, nullptr, copy_buffer);
  EXPECT_EQ(copies, 0);
  EXPECT_FALSE(u_trace_has_points(&into));

  // The three timestamps lie in one source buffer, so the count is one copy and not three.
  EXPECT_EQ(u_trace_clone_append_copy_count(begin, end), 1u);
  u_trace_clone_append(begin, end, &into, nullptr, copy_buffer);
  EXPECT_EQ(copies, 1);
  ASSERT_EQ(u_trace_num_events(&into), 3u);
  // The copies read the timestamps copied into their own buffer.
  auto **ev = static_cast<u_trace_event **>(into.events.data);
  auto *buf = static_cast<u_trace_buffer *>(into.timestamp_buffers.data);
  for (uint32_t i = 0; i < 3; i++) {
    // An event's ts_buffer is an index into the timestamp buffers of the trace that holds it.
    // Going through the clone's own array gives 10, 20 and 30, so the index and offset still fit
    // after the copy.
    EXPECT_EQ(read_ts(&c, buf[ev[i]->ts_buffer].buffer, ev[i]->ts_offset, 0, nullptr), 10u * (i + 1));
    EXPECT_EQ(reinterpret_cast<DrawPayload *>(ev[i]->payload)->n, i);
  }

  // Moving leaves the source empty and bound to its context.
  u_trace moved;
  u_trace_init(&moved, &c);
  u_trace_move(&moved, &into);
  EXPECT_FALSE(u_trace_has_points(&into));
  EXPECT_EQ(into.utctx, &c);
  EXPECT_EQ(u_trace_num_events(&moved), 3u);
  // Both traces are finished here, the emptied one included, because the fixture looks after ut
  // alone and tears down the context next.
  u_trace_fini(&moved);
  u_trace_fini(&into);
}

TEST_F(Recording, ChunksLeftAtTeardownAreReleased) {
  FakeCs cs;
  draw(&ut, &cs, 1);
  // Nothing calls u_trace_context_process in this test, so both flushes are still pending when the
  // context goes away.
  u_trace_flush(&ut, new int(3), 0, true);
  EXPECT_FALSE(u_trace_has_points(&ut));
  draw(&ut, &cs, 2);
  u_trace_flush(&ut, new int(4), 0, true);
  // Teardown has to release the data of both pending flushes without reading a timestamp. The
  // context is set up again at the same address because ut still points to it and TearDown
  // finishes both; the counters in d carry on, so the balance check covers both contexts.
  u_trace_context_fini(&c);
  EXPECT_EQ(d.flush_deleted, 2);
  EXPECT_EQ(d.reads, 0);
  init_context(&c, &d); // for TearDown
}

} // namespace

} // namespace u_trace_test
