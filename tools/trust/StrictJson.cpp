/*
 * Parses JSON through nlohmann's SAX interface into a tree it builds itself, so that it can refuse
 * a key repeated within one object, binary values, and nesting beyond a depth bound. StrictBuilder
 * keeps a stack of pointers to the arrays and objects still open, each paired with the set of keys
 * already seen in it. Every scalar or new container goes into the innermost open one, or becomes
 * the root when none is open. ParseStrictJson runs the pass and hands over the tree only when no
 * reason was recorded.
 */
#include "tools/trust/StrictJson.h"

#include <set>
#include <vector>

namespace Norvale::Trust {
namespace {
using json = nlohmann::json;

// Builds the document itself: nlohmann's own DOM builder keeps the last of two
// equal keys, and only a SAX pass sees both.
class StrictBuilder : public nlohmann::json_sax<json>
{
public:
    StrictBuilder(json& root, int maxDepth) : mRoot(root), mMaxDepth(maxDepth) {}

    bool null() override { return Put(json(nullptr)); }
    bool boolean(bool value) override { return Put(json(value)); }
    bool number_integer(number_integer_t value) override { return Put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return Put(json(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) override { return Put(json(value)); }
    bool string(string_t& value) override { return Put(json(value)); }
    bool binary(binary_t& /*value*/) override { return Refuse("binary values are not JSON"); }

    bool start_object(std::size_t /*count*/) override { return Open(json::object()); }
    bool start_array(std::size_t /*count*/) override { return Open(json::array()); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }

    bool key(string_t& name) override
    {
        // mKeys.back() is the key set of the innermost open object, so a name may repeat in nested
        // or sibling objects: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused at the second
        // "a".
        if (!mKeys.back().insert(name).second)
            return Refuse("the key \"" + name + "\" is given twice");
        mKey = name;
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& failure) override
    {
        // A reason already set by Refuse is kept, so the caller sees the first cause rather than a
        // later generic parser message.
        if (mError.empty())
            mError = std::string("not valid JSON: ") + failure.what();
        return false;
    }

    const std::string& Error() const { return mError; }

private:
    bool Refuse(const std::string& reason)
    {
        mError = reason;
        return false;
    }

    // The returned pointer is never null, so the callbacks that return Put's result read it as
    // true. Pointers on mStack stay valid because only the innermost open container grows: an
    // array's earlier elements are closed before the next is pushed, and object slots live in a
    // map and do not move.
    json* Put(json value)
    {
        if (mStack.empty())
        {
            mRoot = std::move(value);
            return &mRoot;
        }
        json& parent = *mStack.back();
        if (parent.is_array())
        {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // mKey is the key that key() just accepted; since duplicates are refused there, this slot
        // is always a new one.
        json& slot = parent[mKey];
        slot = std::move(value);
        return &slot;
    }

    bool Open(json empty)
    {
        // With maxDepth 16, the first container opens at stack size 0 and the sixteenth at size
        // 15; a seventeenth is refused at size 16.
        if (static_cast<int>(mStack.size()) >= mMaxDepth)
            return Refuse("nested deeper than " + std::to_string(mMaxDepth) + " levels");
        mStack.push_back(Put(std::move(empty)));
        mKeys.emplace_back();
        return true;
    }

    bool Close()
    {
        mStack.pop_back();
        mKeys.pop_back();
        return true;
    }

    json& mRoot;
    int mMaxDepth;
    std::vector<json*> mStack;
    std::vector<std::set<std::string>> mKeys;
    std::string mKey;
    std::string mError;
};
} // namespace

bool ParseStrictJson(const std::string& text, nlohmann::json& value, std::string& error, int maxDepth)
{
    json parsed;
    StrictBuilder builder(parsed, maxDepth);
    // On any failure `value` is left untouched; "not valid JSON" is used only when neither
    // callback recorded a reason.
    if (!json::sax_parse(text, &builder) || !builder.Error().empty())
    {
        error = builder.Error().empty() ? "not valid JSON" : builder.Error();
        return false;
    }
    value = std::move(parsed);
    return true;
}
} // namespace Norvale::Trust
