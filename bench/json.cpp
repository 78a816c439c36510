// The codec's hot paths: reading a client's frame and an envelope, writing a delivery frame and
// an envelope; simdjson parsing the same bytes serves as the yardstick for the reader.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "models/messages.hpp"

namespace {

using namespace velto;

// The machine is shared with builds, so the fastest repetition says most about the code.
double fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
#define VELTO_BENCHMARK(fn) BENCHMARK(fn)->ComputeStatistics("min", fastest)

models::ClientReceivedMessage typical_message() {
  return {"node-1-0b1c2d3e-5f60-4a7b-8c9d-0e1f2a3b4c5d",
          "node-2-9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a",
          "user-10001",
          "user-10002",
          0,
          "你好, are you free for a call at 3pm? <see the notes> & bring the report",
          "2024-05-01T12:00:00+08:00"};
}

// The request form of a client's text frame, about 250 bytes.
const std::string& client_frame() {
  static const std::string frame =
      R"({"request_type":"send_message",)"
      R"("target_client_id":"node-2-9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a",)"
      R"("sender_user_id":"user-10001","receiver_user_id":"user-10002","message_type":0,)"
      R"("message_content":"你好, are you free for a call at 3pm? <see the notes> & bring the report"})";
  return frame;
}

const std::string& envelope() {
  static const std::string env = models::encode(models::RedisMessage{
      "node-1", "node-2-9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a", models::encode(typical_message())});
  return env;
}

void BM_DecodeClientFrame(benchmark::State& state) {
  const std::string& text = client_frame();
  for (auto _ : state) {
    models::SendMessagePayload p;
    // A failed reading would time the error path instead.
    if (ErrorPtr err = models::decode(text, json::Mode::frame, p)) {
      state.SkipWithError(err->message().c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
VELTO_BENCHMARK(BM_DecodeClientFrame);

void BM_DecodeEnvelope(benchmark::State& state) {
  const std::string& text = envelope();
  for (auto _ : state) {
    models::RedisMessage m;
    // A failed reading would time the error path instead.
    if (ErrorPtr err = models::decode(text, json::Mode::frame, m)) {
      state.SkipWithError(err->message().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
VELTO_BENCHMARK(BM_DecodeEnvelope);

void BM_EncodeDeliveryFrame(benchmark::State& state) {
  const models::ClientReceivedMessage msg = typical_message();
  for (auto _ : state) benchmark::DoNotOptimize(models::encode(msg));
}
VELTO_BENCHMARK(BM_EncodeDeliveryFrame);

void BM_EncodeEnvelope(benchmark::State& state) {
  const models::RedisMessage env{"node-1", "node-2-9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a",
                                 models::encode(typical_message())};
  for (auto _ : state) benchmark::DoNotOptimize(models::encode(env));
}
VELTO_BENCHMARK(BM_EncodeEnvelope);

// simdjson's best case: a reused parser on input already padded.
void simdjson_dom(benchmark::State& state, const std::string& text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc.error());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_SimdjsonDomClientFrame(benchmark::State& state) {
  simdjson_dom(state, client_frame());
}
VELTO_BENCHMARK(BM_SimdjsonDomClientFrame);
void BM_SimdjsonDomEnvelope(benchmark::State& state) {
  simdjson_dom(state, envelope());
}
VELTO_BENCHMARK(BM_SimdjsonDomEnvelope);

// simdjson's on-demand API doing what our reader does: every member copied into a record.
void BM_SimdjsonOndemandClientFrame(benchmark::State& state) {
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(client_frame());
  for (auto _ : state) {
    models::SendMessagePayload p;
    auto doc = parser.iterate(padded);
    for (auto field : doc.get_object()) {
      const std::string_view key = field.unescaped_key().value_unsafe();
      auto value = field.value();
      if (key == "message_type") {
        p.MessageType = value.get_int64().value_unsafe();
      } else {
        const std::string_view text = value.get_string().value_unsafe();
        if (key == "request_type") p.RequestType = text;
        if (key == "target_client_id") p.TargetClientID = text;
        if (key == "sender_user_id") p.SenderUserID = text;
        if (key == "receiver_user_id") p.ReceiverUserID = text;
        if (key == "message_content") p.MessageContent = text;
      }
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * client_frame().size()));
}
VELTO_BENCHMARK(BM_SimdjsonOndemandClientFrame);

}  // namespace

BENCHMARK_MAIN();
