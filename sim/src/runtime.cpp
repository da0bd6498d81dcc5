// The model and context registries. Models are keyed by a digest of their file bytes, so fault counters and
// cores are shared by every context of the same file for as long as one of them lives.
#include "runtime.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>
#include <tuple>

#include "process_wide.hpp"

namespace rksim {
namespace {

// Identifies a model file by its bytes without keeping a copy of them, which would double what a large
// model costs: two independent 64-bit hashes and the length.
struct Digest {
    uint64_t size;
    uint64_t murmur;  // libstdc++'s string hash
    uint64_t fnv;     // FNV-1a

    bool operator<(const Digest& other) const {
        return std::tie(size, murmur, fnv) < std::tie(other.size, other.murmur, other.fnv);
    }
};

Digest digest_of(const char* data, size_t size) {
    uint64_t fnv = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) fnv = (fnv ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ull;
    return {size, std::hash<std::string_view>{}(std::string_view(data, size)), fnv};
}

// The process's models and contexts; any thread may use it under its mutex.
struct Registry {
    std::mutex mutex;                                        // guards models, contexts and inherited
    std::map<Digest, std::weak_ptr<LoadedModel>> models;     // by model file bytes
    std::map<uint64_t, std::shared_ptr<Context>> contexts;   // live contexts by handle
    std::map<uint64_t, std::shared_ptr<Context>> inherited;  // a forked child's parent contexts, kept
    std::atomic<uint64_t> next_id{1};                        // handles start at 1, never reused

    // fork() copies only the forking thread. Holding the mutex across it means no other thread is inside
    // the registry when the child's copy is taken.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();
};

Registry& registry() { return process_wide<Registry>(); }

void Registry::before_fork() { registry().mutex.lock(); }

void Registry::after_fork_in_parent() { registry().mutex.unlock(); }

// The child forgets the parent's contexts and models: their cores may be held, and their condition
// variables waited on, by threads the child does not have, so a run there could wait forever. The
// contexts are kept, never destroyed: destroying a condition variable with waiters blocks in glibc. A new
// load in the child parses the file afresh and gets idle cores of its own.
void Registry::after_fork_in_child() {
    Registry& r = registry();
    r.inherited.merge(r.contexts);  // moves the nodes, allocating nothing
    r.models.clear();
    r.mutex.unlock();
}

void forget_unused_models(Registry& r) {
    for (auto it = r.models.begin(); it != r.models.end();) {
        if (it->second.expired())
            it = r.models.erase(it);
        else
            ++it;
    }
}

}  // namespace

void Context::apply_shapes(std::vector<Shape> new_shapes) {
    shapes = std::move(new_shapes);
    output_shapes.clear();
    output_error.clear();
    try {
        for (const OutputSpec& out : model().outputs)
            output_shapes.push_back(infer_output_shape(out, shapes));
    } catch (const ModelError& e) {
        output_shapes.clear();
        output_error = e.what();
    }
}

std::shared_ptr<LoadedModel> load_model(const char* data, size_t size) {
    Registry& r = registry();
    const Digest key = digest_of(data, size);
    std::lock_guard<std::mutex> lock(r.mutex);
    forget_unused_models(r);
    if (auto it = r.models.find(key); it != r.models.end())
        if (auto live = it->second.lock()) return live;
    auto loaded = std::make_shared<LoadedModel>(parse_model(data, size));
    r.models[key] = loaded;
    return loaded;
}

std::shared_ptr<Context> create_context(std::shared_ptr<LoadedModel> loaded) {
    auto ctx = std::make_shared<Context>();
    ctx->loaded = std::move(loaded);
    ctx->apply_shapes(initial_shapes(ctx->model()));
    ctx->inputs.resize(ctx->model().inputs.size());
    ctx->io.inputs.resize(ctx->model().inputs.size());
    ctx->io.outputs.resize(ctx->model().outputs.size());
    Registry& r = registry();
    ctx->id = r.next_id.fetch_add(1);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.contexts[ctx->id] = ctx;
    return ctx;
}

std::shared_ptr<Context> find_context(uint64_t handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.contexts.find(handle);
    return it == r.contexts.end() ? nullptr : it->second;
}

bool remove_context(uint64_t handle) {
    Registry& r = registry();
    std::shared_ptr<Context>
        gone;  // released after the lock, so a model's last owner never frees it under it
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.contexts.find(handle);
    if (it == r.contexts.end()) return false;
    gone = std::move(it->second);
    r.contexts.erase(it);
    return true;
}

}  // namespace rksim
