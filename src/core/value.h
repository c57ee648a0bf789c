#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

namespace core {

// The one loosely typed value of the program: keeps key order and keeps
// integers and reals apart.
using Value = nlohmann::ordered_json;

// Builds an object in time linear in its entries, where each insertion into
// a Value searches the keys already there. A repeated key takes the later
// value at the first key's place, as it does in a Value.
class ObjectBuilder {
public:
    void set(std::string key, Value value)
    {
        auto& entries = object_.get_ref<Value::object_t&>();
        const auto found = places_.find(key);
        if (found != places_.end()) {
            (entries.begin() + std::ptrdiff_t(found->second))->second = std::move(value);
            return;
        }
        places_.emplace(key, entries.size());
        entries.emplace_back(std::move(key), std::move(value));
    }

    // The object built; the builder is empty afterwards.
    Value take()
    {
        places_.clear();
        return std::exchange(object_, Value::object());
    }

private:
    Value object_ = Value::object();
    std::unordered_map<std::string, std::size_t> places_;
};

}  // namespace core
