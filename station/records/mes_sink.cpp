#include "station/records/mes_sink.h"

#include <nlohmann/json.hpp>

#include "station/common/http_post.h"
#include "station/records/records_query.h"

namespace station {
namespace {

constexpr const char* kKeyHeader = "Idempotency-Key";

class Mes : public SinkTarget {
 public:
  explicit Mes(MesOptions options) : options_(std::move(options)) {}
  const char* Name() const override { return "MES"; }
  Outbox Mark() const override { return Outbox::kMes; }
  // One run per request, so that the key of each is its own and a failure
  // part way leaves the earlier ones delivered.
  Status Deliver(const std::vector<RunRecord>& runs, std::vector<int64_t>* delivered) override {
    for (const RunRecord& run : runs) {
      HttpPost post{options_.url, options_.token, {{kKeyHeader, MesKey(run)}}, MesBody(run),
                    options_.timeout};
      if (Status sent = PostJson(post); !sent.ok()) return sent;
      delivered->push_back(run.id);
    }
    return Status::Ok();
  }

 private:
  const MesOptions options_;
};

}  // namespace

std::string MesKey(const RunRecord& run) {
  return run.run_key.empty() ? run.host + ":" + std::to_string(run.id) : run.run_key;
}

std::string MesBody(const RunRecord& run) {
  nlohmann::json body = RunJson(run);
  body["run_key"] = MesKey(run);
  // Device texts may hold any byte; what is not UTF-8 is replaced.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<SinkTarget> MesTarget(MesOptions options) {
  return std::make_unique<Mes>(std::move(options));
}

}  // namespace station
