#pragma once
// Declarative form of the command line: one table drives the CLI11 grammar,
// its help, the word scanner in front of it and the record readers.
#include <optional>
#include <string>
#include <vector>

namespace qvl::grammar {

enum class ArgKind {
    Flag,           // takes no value
    Single,         // one value, at most once
    List,           // one value per occurrence, repeatable
    OptionalValue,  // zero or one value, at most once
    Positional,     // one value
    Trailing,       // every word after `--`, at least one
};

enum class ValueType {
    Text,  // must be valid UTF-8
    Path,  // bytes as the system passed them
};

struct ArgDef {
    std::string id;          // the record field that receives the value
    ArgKind kind = ArgKind::Flag;
    std::string long_name;   // "--ttl"; empty for positionals
    std::string short_name;  // "-o" or empty
    std::string value_name;  // "TTL"; the positional's name
    std::string help;        // empty: no help text
    ValueType type = ValueType::Text;
    bool required = false;
    bool hyphen_values = false;  // takes a value that begins with '-'
    bool hidden = false;
    bool non_empty = false;
    std::optional<std::string> default_value;  // shown in help; applied by the reader
    std::vector<std::string> possible;
    std::vector<std::string> conflicts;  // ids of this command
    std::vector<std::string> needs;      // ids of this command

    ArgDef& path() { type = ValueType::Path; return *this; }
    ArgDef& req() { required = true; return *this; }
    ArgDef& hyphens() { hyphen_values = true; return *this; }
    ArgDef& hide() { hidden = true; return *this; }
    ArgDef& not_empty() { non_empty = true; return *this; }
    ArgDef& short_form(std::string s) { short_name = std::move(s); return *this; }
    ArgDef& defaults_to(std::string v) { default_value = std::move(v); return *this; }
    ArgDef& one_of(std::vector<std::string> v) { possible = std::move(v); return *this; }
    ArgDef& conflicts_with(std::vector<std::string> v) { conflicts = std::move(v); return *this; }
    ArgDef& requires_(std::vector<std::string> v) { needs = std::move(v); return *this; }

    bool takes_value() const { return kind == ArgKind::Single || kind == ArgKind::List || kind == ArgKind::OptionalValue; }
    bool positional() const { return kind == ArgKind::Positional || kind == ArgKind::Trailing; }
    // "--ttl <TTL>", "-o, --output <OUTPUT>", "<REFERENCE>": how messages name it.
    std::string display() const;
};

struct CommandDef {
    std::string name;
    std::string about;
    std::vector<ArgDef> args;
    std::vector<CommandDef> subcommands;  // when not empty, one of them is required

    const ArgDef* find_arg(const std::string& id) const;
};

// The whole grammar, rooted at "qvl".
const CommandDef& command_line_definition();

}  // namespace qvl::grammar
