# The invoice theme: the values it gives the placeholders of ../theme.css.in.
set(THEME [=[invoice]=])
set(DESCRIPTION [=[Table-focused styling for invoices, quotes and financial documents.]=])
set(COLOR_TEXT [=[#1f2328]=])
set(COLOR_MUTED [=[#6a737d]=])
set(COLOR_ACCENT [=[#1b5e20]=])
set(COLOR_LINK [=[#1565c0]=])
set(COLOR_RULE [=[#cfd8dc]=])
set(COLOR_SOFT [=[#f1f8f4]=])
set(COLOR_CODE_BG [=[#f5f7f8]=])
set(COLOR_MARK [=[#fff59d]=])
set(COLOR_TABLE_HEAD [=[#f1f8f4]=])
set(FONT_BODY [=[-apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", Arial, "Noto Sans", "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif]=])
set(FONT_HEADING [=[-apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", Arial, "Noto Sans", "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif]=])
set(FONT_CODE [=["SFMono-Regular", "JetBrains Mono", "DejaVu Sans Mono", Menlo, Consolas, "Liberation Mono", "Courier New", monospace]=])
set(FONT_SIZE_BASE [=[10pt]=])
set(FONT_SIZE_H1 [=[18pt]=])
set(FONT_SIZE_H2 [=[13pt]=])
set(FONT_SIZE_H3 [=[11pt]=])
set(LINE_HEIGHT [=[1.45]=])
set(BODY_ALIGN [=[left]=])
set(HEADING_TRANSFORM [=[uppercase]=])
set(HEADING_RULES [=[
/* Compact headings for financial documents */
h1 { letter-spacing: 0.06em; border-bottom: 2px solid var(--color-accent); padding-bottom: 0.2em; }
h2 { letter-spacing: 0.05em; color: var(--color-muted); font-size: var(--font-size-h2); }
h3 { letter-spacing: 0.04em; }
.amount, td.amount { text-align: right; font-variant-numeric: tabular-nums; }
.total, tr.total td { font-weight: 700; border-top: 2px solid var(--color-text); }]=])
set(LIST_STYLE [=[disc]=])
set(LIST_PADDING [=[1.6em]=])
set(NESTED_LIST_RULES [=[
ul ul {
  list-style: circle;
}

ul ul ul {
  list-style: square;
}]=])
set(TABLE_FONT_SIZE [=[1em]=])
set(CELL_PADDING [=[0.5em 0.75em]=])
set(TABLE_RULES [=[

/* Invoice tables: strong header, numbers aligned, thin rows */
table {
  border: 2px solid var(--color-accent);
}

th {
  background: var(--color-accent);
  color: #ffffff;
  text-transform: uppercase;
  letter-spacing: 0.04em;
  font-size: 0.9em;
}

td {
  border-left: none;
  border-right: none;
  font-variant-numeric: tabular-nums;
}

tbody tr:last-child td {
  border-bottom: 2px solid var(--color-accent);
}

td:last-child, th:last-child {
  text-align: right;
}

tfoot td {
  font-weight: 700;
  background: var(--color-soft);
}]=])
set(TOKEN_KEYWORD [=[#1b5e20]=])
set(TOKEN_TYPE [=[#4a148c]=])
set(TOKEN_STRING [=[#2e7d32]=])
set(TOKEN_ESCAPE [=[#2e7d32]=])
set(TOKEN_COMMENT [=[#90a4ae]=])
set(TOKEN_PREPROC [=[#90a4ae]=])
set(TOKEN_NUMBER [=[#bf360c]=])
set(TOKEN_FUNCTION [=[#0d47a1]=])
set(TOKEN_BUILTIN [=[#4a148c]=])
set(TOKEN_CLASS [=[#4a148c]=])
set(TOKEN_ATTRIBUTE [=[#1b5e20]=])
set(TOKEN_VARIABLE [=[#0d47a1]=])
set(TOKEN_OPERATOR [=[#455a64]=])
set(TOKEN_PUNCTUATION [=[#455a64]=])
set(TOKEN_HEADING [=[#0d47a1]=])
set(COVER_ALIGN_ITEMS [=[flex-start]=])
set(COVER_TEXT_ALIGN [=[left]=])
set(TOC_TITLE_ALIGNMENT [=[  text-align: left;]=])
set(PAGE_MARGIN [=[1.5cm 1.5cm 1.5cm 1.5cm]=])
