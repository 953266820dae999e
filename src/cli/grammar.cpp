/*
 * Turns the process arguments into a filled command record, or into an exit code with text for
 * stdout or stderr. The command definition becomes a tree of levels, each tied to a CLI11 app. A
 * scanner walks the words along that tree, settles help, version and many errors itself, and hands
 * CLI11 a rewritten line with numbered placeholders for the values. CLI11 then checks how the
 * arguments relate (required, conflicting, needed), and the readers put the real values back while
 * they fill the records. Usage errors end as exit code 2 with the usage of the command reached.
 */
#include "cli/grammar.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "cli/grammar_defs.hpp"
#include "text/output.hpp"

namespace qvl {

namespace {

using grammar::ArgDef;
using grammar::ArgKind;
using grammar::CommandDef;
using grammar::ValueType;

const char* const kHelpAbout = "Print this message or the help of the given subcommand(s)";

// A usage error of the parser, shown with the usage of the command reached.
struct UsageError {
    std::string message;
};

// Words of the user shown in a message: ill-formed UTF-8 and terminal
// controls become U+FFFD.
std::string shown(std::string_view word) { return sanitize_terminal_text(word); }

// ---------------------------------------------------------------------------
// The CLI11 grammar built from the definition.

struct Level {
    const CommandDef* def = nullptr;
    // Owned by the CLI11 app tree under Grammar, so a Level is usable only while its Grammar
    // lives.
    CLI::App* app = nullptr;
    // Null at the top level, which is how the scanner knows that it may accept the version option;
    // lookups climb this chain to reach the global options.
    const Level* parent = nullptr;
    std::string path;  // "qvl attachment get"
    std::map<std::string, CLI::Option*> options;  // by argument id
    std::vector<std::unique_ptr<Level>> subcommands;
    std::unique_ptr<Level> help;  // the parser's own `help`, on commands with subcommands

    // Never finds the built-in `help`, which is kept apart in its own member; callers test for
    // that word themselves.
    const Level* find_subcommand(const std::string& name) const {
        for (const auto& s : subcommands)
            if (s->def->name == name) return s.get();
        return nullptr;
    }
    bool has_subcommands() const { return !subcommands.empty(); }
};

class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() {
        column_width(36);
        label("Positionals", "Arguments");
    }

    std::string make_description(const CLI::App* app) const override {
        return app->get_description() + "\n\n";
    }

    // Value name, default and possible values, as the grammar states them.
    std::string make_option_opts(const CLI::Option* opt) const override {
        const std::string& text = opt->get_option_text();
        return text.empty() ? std::string() : " " + text;
    }

    // A positional is shown as its value name in angle brackets. The program of `run` is
    // recognised by the settings that populate gives a Trailing argument: no upper limit, and
    // extra words allowed.
    std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
        if (!is_positional) return CLI::Formatter::make_option_name(opt, is_positional);
        std::string name = "<" + opt->get_name(true, false) + ">";
        // The program of `run` is read only after `--`.
        if (opt->get_expected_max() >= CLI::detail::expected_max_vector_size && opt->get_allow_extra_args())
            name = "-- " + name;
        return name;
    }

    // An argument without help text leaves no trailing blanks.
    std::string make_option(const CLI::Option* opt, bool is_positional) const override {
        std::string line = CLI::Formatter::make_option(opt, is_positional);
        std::string out;
        std::size_t start = 0;
        while (start < line.size()) {
            std::size_t end = line.find('\n', start);
            if (end == std::string::npos) end = line.size();
            std::string piece = line.substr(start, end - start);
            // For a piece of blanks only, find_last_not_of returns npos, and npos + 1 wraps to 0,
            // so the whole piece is erased.
            piece.erase(piece.find_last_not_of(' ') + 1);
            out += piece;
            // A line break is written back only where one was found, so the text does not gain one
            // at its end.
            if (end < line.size()) out += '\n';
            start = end + 1;
        }
        return out;
    }

    // Also called directly for error messages. It ends in a single line break, and error_outcome
    // adds the blank line that follows.
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string out = get_label("Usage") + ": " + name;
        if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty()) out += " [OPTIONS]";
        // Required options are named in the usage line.
        for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->nonpositional(); }))
            if (o->get_required()) out += " " + o->get_name(false, true) + make_option_opts(o);
        for (const CLI::Option* o : app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
            out += " " + make_option_usage(o);
        if (!app->get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); }).empty())
            out += " <COMMAND>";
        return out + "\n";
    }
};

// An option with value name TTL and default 30m reads "<TTL> [default: 30m]". This is display text
// only: CLI11 is not told the default or the possible values, which Matches::text and the scanner
// apply.
std::string option_text(const ArgDef& a) {
    std::string text;
    if (a.kind == ArgKind::OptionalValue) text += "[<" + a.value_name + ">]";
    else if (a.takes_value()) text += "<" + a.value_name + ">";
    if (a.kind == ArgKind::List) text += "...";
    if (a.default_value) text += " [default: " + *a.default_value + "]";
    if (!a.possible.empty()) {
        text += " [possible values: ";
        for (std::size_t i = 0; i < a.possible.size(); ++i) text += (i ? ", " : "") + a.possible[i];
        text += "]";
    }
    return text;
}

// Holds the CLI11 apps and the levels that point into them. The results of a parse stay inside the
// apps, so each command line gets a Grammar of its own. Child levels keep the address of root_, so
// the object must stay where it was built.
class Grammar {
public:
    Grammar() {
        root_app_ = std::make_unique<CLI::App>(grammar::command_line_definition().about, "qvl");
        CLI::App& app = *root_app_;
        // CLI11 subcommands copy the formatter, the help flag and the fallthrough setting from
        // their parent when they are created, so all of this has to come before populate.
        app.formatter(std::make_shared<HelpFormatter>());
        app.set_help_flag("-h,--help", "Print help");
        app.set_version_flag("-V,--version", std::string("qvl ") + QVL_VERSION, "Print version");
        // Global options given after a subcommand are handed up to the top level.
        app.fallthrough();
        root_.def = &grammar::command_line_definition();
        root_.app = &app;
        root_.path = "qvl";
        populate(root_);
    }

    const Level& root() const { return root_; }
    CLI::App& app() { return *root_app_; }

    static std::string help_of(const Level& level) {
        // The full path is passed as the name, so that the usage line reads "qvl attachment get"
        // and not just "get".
        std::string help = level.app->get_formatter()->make_help(level.app, level.path, CLI::AppFormatMode::Normal);
        // Trailing line breaks are cut and one is put back, so the output ends in exactly one.
        help.erase(help.find_last_not_of('\n') + 1);
        return help + "\n";
    }
    static std::string usage_of(const Level& level) {
        // The app hands out its formatter as the base type, which lacks make_usage; the cast holds
        // because the formatter set in the constructor is a CLI::Formatter.
        auto formatter = std::static_pointer_cast<CLI::Formatter>(level.app->get_formatter());
        return formatter->make_usage(level.app, level.path);
    }

private:
    static void populate(Level& level) {
        CLI::App& app = *level.app;
        for (const ArgDef& a : level.def->args) {
            CLI::Option* opt = nullptr;
            if (a.kind == ArgKind::Flag) {
                opt = app.add_flag(a.long_name, a.help);
            } else if (a.positional()) {
                opt = app.add_option(a.value_name, a.help);
                // At least one word is needed and there is no upper limit; take_all keeps all of
                // them instead of treating the extra ones as an error.
                if (a.kind == ArgKind::Trailing) opt->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args()->take_all();
            } else {
                // The short name is registered for the help; the scanner passes on the long one
                // whichever was typed.
                std::string names = a.short_name.empty() ? a.long_name : a.short_name + "," + a.long_name;
                opt = app.add_option(names, a.help);
                // Lets the option be repeated, each use adding one value in line order.
                if (a.kind == ArgKind::List) opt->take_all();
                // Zero values are allowed, so the bare option name is accepted too.
                if (a.kind == ArgKind::OptionalValue) opt->expected(0, 1);
            }
            opt->option_text(option_text(a));
            if (a.required) opt->required();
            // CLI11 leaves an option in the empty group out of the help but still parses it.
            if (a.hidden) opt->group("");
            level.options[a.id] = opt;
        }
        // A second pass, because an argument may conflict with or need one that is defined after
        // it. Both must belong to the same command: at() throws for an id that is not in this
        // level's map.
        for (const ArgDef& a : level.def->args) {
            for (const auto& other : a.conflicts) level.options.at(a.id)->excludes(level.options.at(other));
            for (const auto& other : a.needs) level.options.at(a.id)->needs(level.options.at(other));
        }
        for (const CommandDef& sub : level.def->subcommands) {
            // Allocated on its own so that its address stays the same while the parent's vector
            // grows; the levels below it keep that address as their parent.
            auto child = std::make_unique<Level>();
            child->def = &sub;
            child->parent = &level;
            child->path = level.path + " " + sub.name;
            child->app = app.add_subcommand(sub.name, sub.about);
            populate(*child);
            level.subcommands.push_back(std::move(child));
        }
        if (level.has_subcommands()) {
            // Static because the level keeps only a pointer to it, which must hold after this
            // function returns. It is the same for each command that has subcommands.
            static const CommandDef help_def{"help", kHelpAbout, {}, {}};
            level.help = std::make_unique<Level>();
            level.help->def = &help_def;
            level.help->parent = &level;
            level.help->path = level.path + " help";
            level.help->app = app.add_subcommand("help", kHelpAbout);
            // Shown in its help only: the scanner reads the names itself.
            level.help->app->add_option("COMMAND", "Print help for the subcommand(s)")
                ->expected(0, CLI::detail::expected_max_vector_size);
            // One subcommand at most is parsed; a missing one is reported by the scanner.
            app.require_subcommand(0, 1);
        }
    }

    std::unique_ptr<CLI::App> root_app_;
    Level root_;
};

// ---------------------------------------------------------------------------
// The scanner: reads the words in front of CLI11 and hands it a line in which
// every value is a placeholder, so that CLI11 never has to guess whether a
// word is an option or a value. It also enforces what CLI11 2.1 does not:
// values that begin with '-', options given twice, option-like words refused
// as values, UTF-8 text, and the `help` subcommand.

// Process arguments never contain NUL, so no word can look like this.
std::string placeholder(std::size_t index) { return std::string(1, '\0') + std::to_string(index); }

// For `qvl show abc`, words holds "show" and placeholder 0, and values[0] is "abc". Once outcome
// is set, the words are not parsed any further.
struct Scan {
    std::vector<std::string> words;       // for CLI11, in order, without the program name
    std::vector<std::string> values;      // what each placeholder stands for
    const Level* level = nullptr;         // the deepest command chosen
    std::optional<ParseOutcome> outcome;  // help, version or an error
};

// A single "-" is not an option, so it can be given as a value where it stands for stdin or
// stdout; an empty word is a value as well.
bool looks_like_option(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

ParseOutcome help_outcome(const Level& level, bool as_error) {
    ParseOutcome o;
    if (as_error) {
        o.exit_code = 2;
        o.err = Grammar::help_of(level);
    } else {
        o.exit_code = 0;
        o.out = Grammar::help_of(level);
    }
    return o;
}

ParseOutcome error_outcome(const Level& level, const std::string& message) {
    ParseOutcome o;
    o.exit_code = 2;
    o.err = "error: " + message + "\n\n" + Grammar::usage_of(level) + "\nFor more information, try '--help'.\n";
    return o;
}

// Works through the arguments once, from left to right. The position is a member because an option
// can also consume the word after it, and the current level decides which options, subcommands and
// positionals are known at that point. run() moves the result out, so a Scanner serves for one
// run.
class Scanner {
public:
    Scanner(const Grammar& g, const std::vector<std::string>& args) : args_(args), level_(&g.root()) {}

    Scan run() {
        try {
            scan();
        } catch (const UsageError& e) {
            // level_ is the deepest command chosen before the failure, so the usage shown belongs
            // to that command.
            scan_.outcome = error_outcome(*level_, e.message);
        }
        scan_.level = level_;
        return std::move(scan_);
    }

private:
    void scan() {
        std::size_t entered_at = 0;  // index of the word that chose the current command
        // Starts at 1 to skip the program name.
        for (i_ = 1; i_ < args_.size(); ++i_) {
            const std::string& w = args_[i_];
            // After "--" each word is a value, even "help", "-h" or a second "--". The first "--"
            // is not passed on: placeholders do not begin with '-', so CLI11 needs no separator.
            if (after_dash_) {
                take_positional(w);
                continue;
            }
            if (w == "--") {
                after_dash_ = true;
                continue;
            }
            if (looks_like_option(w)) {
                if (option(w)) return;
                continue;
            }
            // As long as the command has subcommands, a bare word can only choose one of them;
            // positionals are read once a command without subcommands is reached.
            if (level_->has_subcommands()) {
                if (w == "help") {
                    help_subcommand();
                    return;
                }
                const Level* sub = level_->find_subcommand(w);
                if (sub == nullptr) throw UsageError{"the subcommand '" + shown(w) + "' wasn't recognized"};
                level_ = sub;
                // Slots are counted per command, so the count starts again here. The record of
                // options seen is kept, since global options are shared by all levels.
                positionals_used_ = 0;
                entered_at = i_;
                scan_.words.push_back(w);
                continue;
            }
            take_positional(w);
        }
        // The scan ended on a command that cannot run by itself. `qvl` or `qvl attachment` alone
        // gets the help, but `qvl --json` has a word after the command and gets the error.
        if (level_->has_subcommands()) {
            // Nothing at all after the command: its help, as an error.
            if (entered_at + 1 >= args_.size()) scan_.outcome = help_outcome(*level_, true);
            else throw UsageError{"a subcommand is required but one was not provided"};
        }
    }

    // Returns true when the word ends the scan (help or version).
    bool option(const std::string& w) {
        std::string name = w;
        std::optional<std::string> attached;
        if (w.rfind("--", 0) == 0) {
            // Only the first '=' splits, so the value may contain others. "--name=" attaches an
            // empty value, which is not the same as no value.
            auto eq = w.find('=');
            if (eq != std::string::npos) {
                name = w.substr(0, eq);
                attached = w.substr(eq + 1);
            }
        } else if (w.size() > 2) {
            // -ovalue and -o=value
            name = w.substr(0, 2);
            // "-ofile" and "-o=file" both attach "file"; one '=' directly after the letter is
            // dropped.
            attached = w.substr(w[2] == '=' ? 3 : 2);
        }

        if (name == "-h" || name == "--help") {
            if (attached) throw UsageError{"unexpected value '" + shown(*attached) + "' for '" + name + "' found"};
            // Help ends the scan at once, so mistakes later in the line are not reported, while
            // those before it already were.
            scan_.outcome = help_outcome(*level_, false);
            return true;
        }
        if ((name == "-V" || name == "--version") && level_->parent == nullptr) {
            if (attached) throw UsageError{"unexpected value '" + shown(*attached) + "' for '" + name + "' found"};
            scan_.outcome = ParseOutcome{std::nullopt, 0, std::string("qvl ") + QVL_VERSION + "\n", ""};
            return true;
        }

        const ArgDef* found = find_option(name);
        if (found == nullptr) {
            // An unknown option may still be a value, if the positional due at this point accepts
            // a leading hyphen. Otherwise take_positional reports it as unexpected.
            take_positional(w);
            return false;
        }
        const ArgDef& a = *found;
        // Counted by definition and not by spelling: the short and the long form add up, and so
        // does a global option given both before and after the subcommand. List options may
        // repeat.
        if (a.kind != ArgKind::List && seen_[&a]++ > 0)
            throw UsageError{"the argument '" + a.display() + "' cannot be used multiple times"};

        if (a.kind == ArgKind::Flag) {
            if (attached)
                throw UsageError{"unexpected value '" + shown(*attached) + "' for '" + a.long_name +
                                 "' found; no more were expected"};
            scan_.words.push_back(a.long_name);
            return false;
        }

        std::optional<std::string> value = attached;
        if (!value && i_ + 1 < args_.size()) {
            const std::string& next = args_[i_ + 1];
            // Without this test, a forgotten value would swallow the next option. An optional
            // value never takes an option-like word, even where hyphens are allowed; the attached
            // form, such as "--name=-x", is not tested here and passes.
            bool acceptable = !looks_like_option(next) || (a.hyphen_values && a.kind != ArgKind::OptionalValue);
            if (acceptable) {
                value = next;
                // The value is consumed here, so the loop in scan() must not see it again.
                ++i_;
            }
        }
        if (!value) {
            if (a.kind == ArgKind::OptionalValue) {
                scan_.words.push_back(a.long_name);
                return false;
            }
            throw UsageError{"a value is required for '" + a.display() + "' but none was supplied"};
        }
        check_value(a, *value);
        if (!a.possible.empty() &&
            std::find(a.possible.begin(), a.possible.end(), *value) == a.possible.end()) {
            std::string list;
            for (const auto& p : a.possible) list += (list.empty() ? "" : ", ") + p;
            throw UsageError{"invalid value '" + shown(*value) + "' for '" + a.display() + "'\n  [possible values: " +
                             list + "]"};
        }
        // Name and value go out as one word, so CLI11 ties the placeholder to this option and
        // cannot mistake it for a positional.
        scan_.words.push_back(a.long_name + "=" + store(*value));
        return false;
    }

    // Options of the command and, for the global ones, of its ancestors.
    const ArgDef* find_option(const std::string& name) const {
        // The search goes from the current command upwards, so the nearest definition of a name
        // wins.
        for (const Level* l = level_; l != nullptr; l = l->parent) {
            for (const ArgDef& a : l->def->args) {
                if (a.positional()) continue;
                if (a.long_name == name || (!a.short_name.empty() && a.short_name == name)) return &a;
            }
        }
        return nullptr;
    }

    // Finds the argument that the word belongs to by counting the positional definitions. With one
    // slot used, the loop passes slot 0 and stops at slot 1. A Trailing argument ends the search
    // and accepts words only after "--"; it does not use up a slot, so it takes any number of
    // them.
    void take_positional(const std::string& w) {
        const ArgDef* due = nullptr;
        std::size_t slot = 0;
        for (const ArgDef& a : level_->def->args) {
            if (a.kind == ArgKind::Positional) {
                if (slot++ == positionals_used_) {
                    due = &a;
                    break;
                }
            } else if (a.kind == ArgKind::Trailing) {
                if (after_dash_) due = &a;
                break;
            }
        }
        bool option_like = !after_dash_ && looks_like_option(w);
        if (due == nullptr || (option_like && !due->hyphen_values)) {
            std::string message = "unexpected argument '" + shown(w) + "' found";
            // The likely cause on a command such as `run` is a missing "--", so the message says
            // where the program goes.
            if (!after_dash_ && has_trailing(*level_)) message += "; the program and its arguments go after '--'";
            throw UsageError{message};
        }
        check_value(*due, w);
        if (due->kind == ArgKind::Positional) ++positionals_used_;
        scan_.words.push_back(store(w));
    }

    static bool has_trailing(const Level& level) {
        for (const ArgDef& a : level.def->args)
            if (a.kind == ArgKind::Trailing) return true;
        return false;
    }

    static void check_value(const ArgDef& a, const std::string& v) {
        // Path values and the words of a Trailing program are exempt, because they keep the bytes
        // that the system passed.
        if (a.type == ValueType::Text && a.kind != ArgKind::Trailing && !utf8::valid(v))
            throw UsageError{"invalid UTF-8 was detected in the value of '" + a.display() + "'"};
        if (a.non_empty && v.empty())
            throw UsageError{"a value is required for '" + a.display() + "' but none was supplied"};
    }

    std::string store(const std::string& v) {
        scan_.values.push_back(v);
        // The placeholder carries the index just filled, by which Matches::restore finds the value
        // again.
        return placeholder(scan_.values.size() - 1);
    }

    // `help [COMMAND]...`: the help of the named command, on stdout. The
    // names may end in `help` itself; `-h` or `--help` anywhere asks for the
    // help of this `help`.
    void help_subcommand() {
        const Level* help = level_->help.get();
        // This pass comes first so that a help option wins even when a word before it names no
        // subcommand.
        for (std::size_t j = i_ + 1; j < args_.size(); ++j) {
            if (args_[j] == "-h" || args_[j] == "--help") {
                scan_.outcome = help_outcome(*help, false);
                return;
            }
        }
        // Starts from the current command, so `qvl attachment help get` and `qvl help attachment
        // get` both show the help of `get`.
        const Level* target = level_;
        for (std::size_t j = i_ + 1; j < args_.size(); ++j) {
            const std::string& w = args_[j];
            const Level* sub = nullptr;
            // A command without subcommands has no help level, so sub stays null and any further
            // name is refused.
            if (target->help) sub = w == "help" ? target->help.get() : target->find_subcommand(w);
            if (sub == nullptr) throw UsageError{"the subcommand '" + shown(w) + "' wasn't recognized"};
            target = sub;
        }
        scan_.outcome = help_outcome(*target, false);
    }

    const std::vector<std::string>& args_;
    const Level* level_;
    std::size_t i_ = 0;
    bool after_dash_ = false;
    std::size_t positionals_used_ = 0;
    std::map<const ArgDef*, int> seen_;
    Scan scan_;
};

// ---------------------------------------------------------------------------
// Readers: the records, field by field, from CLI11's results.

class Matches {
public:
    // Both arguments are kept by reference and must outlive the reader.
    Matches(const Level& level, const std::vector<std::string>& values) : level_(level), values_(values) {}

    bool flag(const std::string& id) const { return opt(id)->count() > 0; }

    std::optional<std::string> maybe(const std::string& id) const {
        const CLI::Option* o = opt(id);
        // Absence is judged by CLI11's count and not by the text: an option given with an empty
        // value returns an empty string, because its placeholder is not empty. This lets `edit`
        // tell a website to be cleared from one left alone.
        if (o->count() == 0 || o->results().empty()) return std::nullopt;
        return restore(o->results().back());
    }
    std::string text(const std::string& id) const {
        if (auto v = maybe(id)) return *v;
        // The definition is the source of the default, so leaving out the option and typing its
        // default give the same text.
        const ArgDef* a = level_.def->find_arg(id);
        if (a != nullptr && a->default_value) return *a->default_value;
        throw UsageError{"the following required argument was not provided: " + id};
    }
    std::optional<std::filesystem::path> maybe_path(const std::string& id) const {
        if (auto v = maybe(id)) return std::filesystem::path(*v);
        return std::nullopt;
    }
    std::vector<std::string> texts(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& r : opt(id)->results()) out.push_back(restore(r));
        return out;
    }
    std::vector<std::filesystem::path> paths(const std::string& id) const {
        std::vector<std::filesystem::path> out;
        for (const auto& r : texts(id)) out.emplace_back(r);
        return out;
    }
    // Present with or without a value.
    std::optional<std::optional<std::string>> optional_value(const std::string& id) const {
        const CLI::Option* o = opt(id);
        // Three results are possible: nothing when the option was not given, an empty inner value
        // when it stood alone, and the text otherwise. A result without the leading NUL did not
        // come from the scanner and counts as no value.
        if (o->count() == 0) return std::nullopt;
        for (const auto& r : o->results())
            if (!r.empty() && r[0] == '\0') return std::optional<std::string>(restore(r));
        return std::optional<std::string>();
    }

private:
    const CLI::Option* opt(const std::string& id) const {
        auto it = level_.options.find(id);
        // An id used by a reader but absent from the definition ends up here, as a usage error.
        if (it == level_.options.end()) throw UsageError{"the following required argument was not provided: " + id};
        return it->second;
    }
    std::string restore(const std::string& r) const {
        if (r.empty() || r[0] != '\0') return r;
        // Drops the NUL and reads the rest as an index; at() guards the range.
        return values_.at(static_cast<std::size_t>(std::stoul(r.substr(1))));
    }

    const Level& level_;
    const std::vector<std::string>& values_;
};

// Relies on the state CLI11 keeps in the apps, so it works only after the parse. With at most one
// subcommand allowed per level, the first parsed one is the only one.
const Level& chosen_subcommand(const Level& level) {
    for (const auto& s : level.subcommands)
        if (s->app->parsed()) return *s;
    throw UsageError{"a subcommand is required but one was not provided"};
}

cli::AttachmentCommand read_attachment(const Level& level, const std::vector<std::string>& values) {
    const Level& sub = chosen_subcommand(level);
    Matches m(sub, values);
    const std::string& name = sub.def->name;
    if (name == "list") return {cli::AttachmentCommand::List{m.text("reference")}};
    if (name == "get") {
        cli::AttachmentCommand::Get g;
        g.reference = m.text("reference");
        g.attachment = m.text("attachment");
        g.output = m.maybe("output");
        g.export_ = m.flag("export");
        g.force = m.flag("force");
        return {g};
    }
    throw UsageError{"the subcommand '" + name + "' wasn't recognized"};
}

cli::AccessCommand read_access(const Level& level, const std::vector<std::string>& values) {
    const Level& sub = chosen_subcommand(level);
    Matches m(sub, values);
    const std::string& name = sub.def->name;
    if (name == "request") {
        cli::AccessCommand::Request r;
        r.reference = m.text("reference");
        r.request_type = m.text("request_type");
        r.domain = m.maybe("domain");
        r.business_hours = m.flag("business_hours");
        return {r};
    }
    if (name == "list") return {cli::AccessCommand::List{m.maybe("status")}};
    if (name == "verify-dns") return {cli::AccessCommand::VerifyDns{m.text("reference")}};
    throw UsageError{"the subcommand '" + name + "' wasn't recognized"};
}

// Picks the record by command name and reads its fields by argument id. Names and ids must be
// spelled as in the definition, because nothing ties the two together at compile time.
Command read_command(const Level& level, const std::vector<std::string>& values) {
    Matches m(level, values);
    const std::string& name = level.def->name;
    // The values fill the record in the order of its fields; server and name have the same type,
    // so a swap would still compile.
    if (name == "login") return cli::Login{m.maybe("server"), m.text("scope"), m.maybe("name"), m.flag("no_browser")};
    if (name == "logout") return cli::Logout{};
    if (name == "status") return cli::Status{};
    if (name == "doctor") return cli::Doctor{m.maybe("team"), m.flag("write")};
    if (name == "run") {
        cli::RunArgs r;
        r.env = m.texts("env");
        r.file = m.texts("file");
        r.inherit_env = m.flag("inherit_env");
        r.command = m.texts("command");
        // Upholds the rule of RunArgs that the command is never empty, on which the runner can
        // rely to find a program.
        if (r.command.empty()) throw UsageError{"the following required argument was not provided: command"};
        return r;
    }
    if (name == "verify") return cli::Verify{m.text("reference")};
    if (name == "runbook") return cli::Runbook{m.maybe_path("output")};
    if (name == "unlock") {
        cli::UnlockArgs u;
        // Overwrites the record's own initial value, so the default in force is the one in the
        // definition. The text is not judged here.
        u.ttl = m.text("ttl");
        u.raw = m.flag("raw");
        u.passphrase_stdin = m.flag("passphrase_stdin");
        u.passphrase_file = m.maybe_path("passphrase_file");
        u.browser = m.flag("browser");
        u.no_browser = m.flag("no_browser");
        u.keyring = m.maybe("keyring");
        u.team = m.maybe("team");
        // Keeps "given without a value" apart from "not given", so that either use of the removed
        // option can be answered.
        u.identity_file = m.optional_value("identity_file");
        return u;
    }
    if (name == "lock") return cli::Lock{};
    if (name == "teams") return cli::Teams{};
    if (name == "list") return cli::List{m.maybe("team"), m.maybe("search")};
    if (name == "show") return cli::Show{m.text("reference")};
    if (name == "secret") {
        cli::Secret s;
        s.reference = m.text("reference");
        s.raw = m.flag("raw");
        s.output = m.maybe_path("output");
        s.export_ = m.flag("export");
        s.force = m.flag("force");
        return s;
    }
    if (name == "attachment") return read_attachment(level, values);
    if (name == "create") {
        cli::CreateArgs c;
        c.team = m.text("team");
        c.name = m.text("name");
        c.website = m.maybe("website");
        c.instructions_file = m.maybe("instructions_file");
        c.secret_file = m.maybe_path("secret_file");
        c.secret_stdin = m.flag("secret_stdin");
        c.attach = m.paths("attach");
        return c;
    }
    if (name == "edit") {
        cli::EditArgs e;
        e.reference = m.text("reference");
        e.name = m.maybe("name");
        e.website = m.maybe("website");
        e.instructions_file = m.maybe("instructions_file");
        e.secret_file = m.maybe_path("secret_file");
        e.secret_stdin = m.flag("secret_stdin");
        e.clear_secret = m.flag("clear_secret");
        e.attach = m.paths("attach");
        e.remove_attachment = m.texts("remove_attachment");
        e.expected_updated_at = m.maybe("expected_updated_at");
        return e;
    }
    if (name == "access") return read_access(level, values);
    if (name == "mcp") {
        cli::McpArgs a;
        a.allow_write = m.flag("allow_write");
        a.allow_reveal = m.flag("allow_reveal");
        a.export_dir = m.maybe_path("export_dir");
        a.attach_root = m.maybe_path("attach_root");
        return a;
    }
    // Reached when the definition has a command without a branch above, so a new subcommand needs
    // one here as well.
    throw UsageError{"the subcommand '" + name + "' wasn't recognized"};
}

// CLI11 names options by their long name and positionals by their value
// name; messages name them as the help does.
std::string display_of(const Level& level, const std::string& cli11_name) {
    // Climbs to the parents because a message about a subcommand can name a global option. A name
    // found nowhere is returned as it is.
    for (const Level* l = &level; l != nullptr; l = l->parent)
        for (const ArgDef& a : l->def->args)
            if (a.long_name == cli11_name || a.value_name == cli11_name) return a.display();
    return cli11_name;
}

// CLI11 gives the argument names only inside its English text, so they are cut out of it: "--team
// is required" yields "--team", which is then shown as the help shows it. If the wording does not
// fit, the code falls through to CLI11's own message.
std::string message_of(const Level& level, const CLI::ParseError& e) {
    std::string m = e.what();
    auto split = [&](const std::string& sep) -> std::optional<std::pair<std::string, std::string>> {
        auto at = m.find(sep);
        if (at == std::string::npos) return std::nullopt;
        return std::make_pair(m.substr(0, at), m.substr(at + sep.size()));
    };
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        const std::string suffix = " is required";
        if (m.size() > suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0)
            return "the following required argument was not provided: " +
                   display_of(level, m.substr(0, m.size() - suffix.size()));
    }
    if (dynamic_cast<const CLI::RequiresError*>(&e) != nullptr) {
        // The part after " requires " names the argument that is missing; the one before it was
        // given.
        if (auto p = split(" requires "))
            return "the following required argument was not provided: " + display_of(level, p->second);
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
        if (auto p = split(" excludes "))
            return "the argument '" + display_of(level, p->first) + "' cannot be used with '" +
                   display_of(level, p->second) + "'";
    }
    // The text may contain a placeholder with its NUL, so it is cleaned before it is printed.
    return shown(m);
}

}  // namespace

// Scans, parses and then reads, in that order. The scan result points into g, and the readers use
// the state that the parse left there, so g has to live until the record is filled.
ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    Grammar g;
    Scan scan = Scanner(g, args).run();
    if (scan.outcome) return std::move(*scan.outcome);
    const Level& level = *scan.level;
    try {
        // CLI11 takes the words of a vector from its back, so it expects them in reverse order.
        std::vector<std::string> reversed(scan.words.rbegin(), scan.words.rend());
        g.app().parse(reversed);
    } catch (const CLI::ParseError& e) {
        return error_outcome(level, message_of(level, e));
    }
    try {
        // Global options are read from the top level even when typed after a subcommand, because
        // fallthrough stores them there.
        Matches top(g.root(), scan.values);
        Cli cli;
        cli.json = top.flag("json");
        cli.profile = top.maybe("profile");
        cli.command = read_command(chosen_subcommand(g.root()), scan.values);
        ParseOutcome o;
        o.cli = std::move(cli);
        return o;
    } catch (const UsageError& e) {
        return error_outcome(level, e.message);
    }
}

}  // namespace qvl
