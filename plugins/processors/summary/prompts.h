// File: prompts.h
// The texts sent to the language model by the summarization and the tag
// extraction, with the fill-ins %s (language, content) and %d (a length).
// Multi-line prompts are single strings joined by line feeds.
#pragma once

#include <string_view>

namespace plugins::processors::summary::prompts {

// System text of both analysis requests: the one-pass analysis of the document JSON and the final
// analysis written from chunk summaries. Its single fill-in is the language. Its byte size counts
// in the one-pass check, so a longer text here sends more documents through the chunk route.
inline constexpr std::string_view kAnalystSystem =
    "You are an expert document analyst. Generate comprehensive analysis in Markdown format with Mermaid mind maps. "
    "Your response MUST be in %s.";

// Used for the chunk summaries and again for the combining passes. Its length is subtracted from
// the content budget of both, so every character added here leaves less room for content in each
// group.
inline constexpr std::string_view kChunkSystem =
    "You are an expert summarizer. Generate a concise, factual summary in %s.";

// Only the language is filled in. The content is appended after the last line feed instead of
// having a %s, so the whole filled prefix can be counted for the budget before any group exists.
// The 500 tokens are a request to the model; the code does not check the answer's length.
inline constexpr std::string_view kChunkPrefix =
    "Summarize the following content in %s without exceeding 500 tokens. Focus on the main points and key "
    "details.\n\nContent:\n";

// Takes the place of kChunkPrefix once the inputs are summaries themselves, and gets a budget of
// its own. The requested 500 tokens are what lets the texts shrink from pass to pass; if answers
// stay long, kMaxCombiningPasses ends the loop.
inline constexpr std::string_view kCombinePrefix =
    "You are given summaries of a larger document. Combine them into a concise summary in %s without exceeding 500 "
    "tokens. Keep only the essential points.\n\nSummaries:\n";

// Goes with kShortSummary in the last request for a document; the length and plain-text rules
// stand in that human text.
inline constexpr std::string_view kShortSummarySystem =
    "You are an expert summarizer. Generate highly concise summaries in %s.";

// Fill-ins: length, language, document JSON.
inline constexpr std::string_view kAnalysis =
    "You are an expert document analyst. Analyze the following document and generate a comprehensive analysis in "
    "Markdown format.\n"
    "\n"
    "Requirements:\n"
    "- Length: Approximately %d tokens\n"
    "- Content: Detailed document interpretation including key insights, themes, and relationships\n"
    "- MUST include: A Mermaid mind map in a code block (```mermaid ... ```) showing the document structure\n"
    "- IMPORTANT: Focus on the document content itself; do not mention that you are analyzing JSON or metadata "
    "structure\n"
    "- CRITICAL: Your entire response MUST be in %s\n"
    "\n"
    "Document JSON:\n"
    "%s\n"
    "\n"
    "Generate the analysis now. End with a ```mermaid mindmap``` block.";

// Fill-ins: length, language, summary.
inline constexpr std::string_view kFinalAnalysis =
    "You are an expert document analyst. Transform the following combined summary into a comprehensive Markdown "
    "analysis.\n"
    "\n"
    "Requirements:\n"
    "- Length: Approximately %d tokens\n"
    "- Content: Detailed interpretation with key insights\n"
    "- MUST include: A Mermaid mind map in a code block (```mermaid ... ```) showing document structure\n"
    "- CRITICAL: Your entire response MUST be in %s\n"
    "\n"
    "Combined Summary:\n"
    "%s\n"
    "\n"
    "Generate the final analysis with Mermaid mind map.";

// Fill-ins: language, insights.
inline constexpr std::string_view kShortSummary =
    "You are an expert summarizer. Based on the following document analysis, generate a highly concise summary.\n"
    "\n"
    "Requirements:\n"
    "- Length: Approximately 50 tokens (1-2 sentences)\n"
    "- Content: Pure text, no markdown formatting\n"
    "- Focus: The core message or takeaway\n"
    "- CRITICAL: Your entire response MUST be in %s\n"
    "\n"
    "Analysis to summarize:\n"
    "%s";

// Takes the language, as kTagExtraction does before its insights; fill both with the same one, or
// the two texts contradict each other.
inline constexpr std::string_view kTagSystem =
    "You are an expert tag extractor. Analyze document insights and extract relevant tags. Your response MUST be in "
    "%s.";

// Fill-ins: language, insights.
inline constexpr std::string_view kTagExtraction =
    "Extract 3-8 relevant tags from the following document analysis.\n"
    "Focus on: main topics, technologies, domains, and key concepts.\n"
    "\n"
    "Requirements:\n"
    "- Return ONLY a valid JSON array of strings\n"
    "- Each tag should be 1-3 words\n"
    "- Tags should be descriptive and specific\n"
    "- Tags MUST be in %s\n"
    "- Format: [\"tag1\", \"tag2\", \"tag3\"]\n"
    "\n"
    "Document Analysis:\n"
    "%s\n"
    "\n"
    "Generate the JSON array of tags now.";

}  // namespace plugins::processors::summary::prompts
