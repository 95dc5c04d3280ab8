/*
 * Turns a template's partial variables into plain values, lays the caller's values over them and
 * passes the merged map to RenderTemplate. PartialValue keeps its content in a variant, and both
 * Resolve and Refused go by the index of the alternative held. Format collects the refused
 * partials before it renders anything; FormatPrompt adds only the wrapping of Format's text.
 */
#include "quillmesh/prompts/prompt_template.h"

#include "framework/core/lang/format.h"

namespace quillmesh::prompts {

namespace {

// An int64_t goes through Value::Int, as in case 1 of Resolve, so an integer from a function gets
// the same kind as a fixed one.
lang::Value ScalarValue(const PartialScalar& s) {
  return std::visit(
      [](const auto& x) -> lang::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          return lang::Value::Int(x);  // Go's int
        } else {
          return lang::Value(x);
        }
      },
      s);
}

}  // namespace

const lang::error& ErrInvalidPartialVariableType() {
  // One instance serves the whole program, so lang::Is can match it inside the errors that Format
  // wraps with %w.
  static const lang::error e = lang::NewError("invalid partial variable type");
  return e;
}

const lang::error& ErrInvalidTemplateFormat() {
  static const lang::error e = lang::NewError("invalid template format");
  return e;
}

PartialValue PartialValue::Other(lang::Value v) { return PartialValue(OtherTag{}, std::move(v)); }

// The case numbers follow the order of the alternatives of v_ in the header: text, int64_t,
// double, bool, function, other value. A change to that order has to be repeated here and in
// Refused.
std::optional<lang::Value> PartialValue::Resolve() const {
  switch (v_.index()) {
    case 0: return lang::Value(std::get<0>(v_));
    case 1: return lang::Value::Int(std::get<1>(v_));
    case 2: return lang::Value(std::get<2>(v_));
    case 3: return lang::Value(std::get<3>(v_));
    case 4: return ScalarValue(std::get<4>(v_)());
    default: return std::nullopt;
  }
}

lang::Value PartialValue::Refused() const { return v_.index() == 5 ? std::get<5>(v_) : lang::Value(); }

lang::Result<std::string> PromptTemplate::Format(const Values& values) const {
  Values merged;
  std::vector<lang::error> failures;  // in name order: the map is sorted
  for (const auto& [name, partial] : PartialVariables) {
    std::optional<lang::Value> v = partial.Resolve();
    // The loop goes on after a refusal so that the error names every bad partial. A refused
    // partial fails the call even if `values` has the same name, because the overlay comes later.
    if (!v) {
      failures.push_back(lang::Errorf("%w: variable %q has type %T", ErrInvalidPartialVariableType(), name,
                                      partial.Refused()));
      continue;
    }
    merged[name] = std::move(*v);
  }
  if (!failures.empty()) return lang::Fail(lang::Errorf("resolving partial values: %w", lang::Join(failures)));
  // Assigned after the partials so that a given value replaces a partial of the same name, whose
  // function has run by then all the same.
  for (const auto& [name, v] : values) merged[name] = v;
  return RenderTemplate(Template, TemplateFormat, merged);
}

lang::Result<std::shared_ptr<const llms::PromptValue>> PromptTemplate::FormatPrompt(const Values& values) const {
  auto text = Format(values);
  if (!text) return lang::Fail(text.error());
  return std::shared_ptr<const llms::PromptValue>(std::make_shared<StringPromptValue>(std::move(*text)));
}

PromptTemplate NewPromptTemplate(std::string tmpl, std::vector<std::string> input_variables) {
  PromptTemplate t;
  t.Template = std::move(tmpl);
  t.InputVariables = std::move(input_variables);
  return t;
}

llms::ChatMessages StringPromptValue::Messages() const {
  return {std::make_shared<llms::HumanChatMessage>(text_)};
}

}  // namespace quillmesh::prompts
