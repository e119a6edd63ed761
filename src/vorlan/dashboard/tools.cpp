// The MCP tool console (catalog and invocation of the server's ten tool
// functions) and the semantic worker gate that embedding calls pass through.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>

#include "vorlan/common/text.hpp"
#include "vorlan/dashboard/dashboard.hpp"
#include "vorlan/dashboard/internal.hpp"
#include "vorlan/server/server.hpp"

namespace vorlan::dashboard {
namespace {

// MCP tool name to the server's function, in catalog order.
const std::vector<std::pair<std::string, std::string>> TOOL_NAMES = {
    {"documentSymbols", "document_symbols"},   {"goToDefinition", "go_to_definition"},
    {"findReferences", "find_references"},     {"callHierarchy", "call_hierarchy"},
    {"typeHierarchy", "type_hierarchy"},       {"getIndexStatus", "get_index_status"},
    {"searchCode", "search_code"},             {"semanticSearch", "semantic_search_tool"},
    {"blastRadius", "blast_radius_tool"},      {"indexRepo", "index_repo_tool"},
};

// Parameters the console always shows as text fields.
bool is_text_param(std::string_view name) {
  return name == "repo_path" || name == "repo" || name == "path" || name == "symbol" || name == "query" ||
         name == "symbol_or_package";
}

// Throws when TOOL_NAMES and the service's tools disagree; the reference returned is to the
// service's own tool, not a copy.
const server::Tool& tool_or_500(const server::Service& service, const std::string& function) {
  const server::Tool* t = service.tool(function);
  if (!t) throw Error("the MCP server has no tool function " + function);
  return *t;
}

}  // namespace

// The zero grace only asks the loop to end; the join then waits for a running call however long it
// takes, because destroying a joinable std::thread terminates the process.
SemanticWorker::~SemanticWorker() {
  stop(std::chrono::milliseconds(0));
  if (thread_.joinable()) thread_.join();
}

void SemanticWorker::loop() {
  pthread_setname_np(pthread_self(), "semantic");
  std::unique_lock lock(mu_);
  for (;;) {
    // A queued task is taken even when stopping_ is set, so its caller still gets an outcome; the
    // loop ends only once nothing is queued.
    wake_.wait(lock, [this] { return static_cast<bool>(task_) || stopping_; });
    if (!task_) break;
    std::function<void()> next = std::move(task_);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly; otherwise
    // the wait above could see a task that is no longer there.
    task_ = nullptr;
    // Set before the lock is released, so stop() never sees a taken task as idle.
    running_ = true;
    lock.unlock();
    next();
    // Destroys what the task captured while running_ is still true and the lock is free, so idle
    // also means that the captures are gone.
    next = nullptr;
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
}

// Returns true if the worker fell idle within the grace, false if a call is still queued or
// running. It does not join the thread; the destructor does.
bool SemanticWorker::stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  return idle_.wait_for(lock, grace, [this] { return !running_ && !task_; });
}

// Runs fn on the worker thread and waits for its result, turning a second caller away with 503
// instead of queueing it. A timeout abandons only the wait: fn runs on and keeps the gate, so
// further calls get 503 until it returns.
Json SemanticWorker::call(std::function<Json()> fn, std::chrono::milliseconds timeout) {
  // After Ctrl+C nothing new is started.
  check_interrupt();
  if (!gate_.try_acquire())
    throw DashboardError(503, "semantic search is busy \xe2\x80\x94 an embedding query is already in flight; retry in a moment");
  // Shared because the worker may set the outcome after the caller has given up, and because
  // std::function needs a copyable callable while a promise can only be moved.
  auto outcome = std::make_shared<std::promise<Json>>();
  std::future<Json> result = outcome->get_future();
  try {
    std::lock_guard lock(mu_);
    // Checked under the same lock that stop() takes, so no task is queued after stopping_ is set.
    if (stopping_) throw Error("the dashboard is stopping");
    if (!thread_.joinable()) thread_ = std::thread(&SemanticWorker::loop, this);
    // The slot is free here: the gate is released only from inside a task, and loop() empties
    // task_ before running one.
    task_ = [this, fn = std::move(fn), outcome] {
      Json value;
      std::exception_ptr error;
      try {
        value = fn();
      } catch (...) {
        error = std::current_exception();
      }
      // Free the gate before the caller learns the outcome, so that the
      // caller's next call, sent as soon as it has this answer, is admitted.
      gate_.release();
      if (error) outcome->set_exception(error);
      else outcome->set_value(std::move(value));
    };
    wake_.notify_one();
  } catch (...) {
    // No task will run to release the gate after this failure, so without this line every later
    // call would be refused as busy.
    gate_.release();
    throw;
  }
  // Ctrl+C ends the wait (the call runs on): the request must not hold the
  // dashboard's end back for the rest of the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    check_interrupt();
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      throw DashboardError(504, "semantic search timed out \xe2\x80\x94 the embedding model is still loading; retry shortly");
    // Waits in slices of at most 100 ms so that an interrupt is noticed: with 250 ms left, the
    // waits are about 100, 100 and 50.
    if (result.wait_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100))) ==
        std::future_status::ready)
      break;
  }
  // Rethrows here whatever fn threw on the worker, so tool_invoke can catch a ToolArgumentError
  // from either path.
  return result.get();
}

Response DashboardApi::tool_catalog(const Query&, const Json&) const {
  Json tools = Json::array();
  for (const auto& [name, function] : TOOL_NAMES) {
    const server::Tool& t = tool_or_500(service_, function);
    std::string_view doc = strip(t.doc);
    Json params = Json::array();
    for (const server::ToolParam& p : t.params) {
      Json e = Json::object();
      e["name"] = p.name;
      e["type"] = is_text_param(p.name) || p.type.empty() ? "str" : p.type;
      e["required"] = !p.default_value.has_value();
      // Null stands both for no default and for a default of null; "required" tells them apart.
      e["default"] = p.default_value.value_or(nullptr);
      params.push_back(std::move(e));
    }
    Json entry = Json::object();
    entry["name"] = name;
    // The first line only; the strip above keeps a doc that opens with a line break from giving an
    // empty description.
    entry["description"] = std::string(doc.substr(0, doc.find_first_of("\r\n")));
    entry["params"] = std::move(params);
    tools.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["tools"] = std::move(tools);
  return Response{200, std::move(payload)};
}

Response DashboardApi::tool_invoke(const std::string& name, const Query&, const Json& body) const {
  auto it = std::find_if(TOOL_NAMES.begin(), TOOL_NAMES.end(), [&](const auto& e) { return e.first == name; });
  if (it == TOOL_NAMES.end()) throw DashboardError(404, "no such tool: " + name);
  const server::Tool& t = tool_or_500(service_, it->second);
  // Only presence is checked, so an explicit null passes and is left to the tool.
  for (const server::ToolParam& p : t.params)
    if (!p.default_value && !body.contains(p.name))
      throw DashboardError(400, "missing required parameter " + quote_repr(p.name));
  Json args = Json::object();
  for (auto m = body.begin(); m != body.end(); ++m) {
    bool declared = std::any_of(t.params.begin(), t.params.end(), [&](const server::ToolParam& p) { return p.name == m.key(); });
    // Keys the tool does not declare are dropped without an error.
    if (declared) args[m.key()] = m.value();
  }
  auto start = std::chrono::steady_clock::now();
  Json result;
  try {
    // Only semanticSearch goes through the gate; other tools run on the request's thread. args is
    // captured by value because the worker may still use it after this request has timed out.
    result = name == "semanticSearch" ? semantic_.call([&t, args] { return t.call(args); }) : t.call(args);
  } catch (const server::ToolArgumentError& e) {
    // An argument the tool refuses as malformed is the client's fault.
    throw DashboardError(400, e.what());
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Json payload = Json::object();
  payload["result"] = std::move(result);
  // Rounds to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
  payload["elapsedMs"] = std::round(ms * 10.0) / 10.0;
  return Response{200, std::move(payload)};
}

}  // namespace vorlan::dashboard
