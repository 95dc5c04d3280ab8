# The academic theme: the values it gives the placeholders of ../theme.css.in.
set(THEME [=[academic]=])
set(DESCRIPTION [=[Traditional serif styling for theses, papers and scholarly documents.]=])
set(COLOR_TEXT [=[#1a1a1a]=])
set(COLOR_MUTED [=[#555555]=])
set(COLOR_ACCENT [=[#2b3a55]=])
set(COLOR_LINK [=[#1f4e8c]=])
set(COLOR_RULE [=[#c8c8c8]=])
set(COLOR_SOFT [=[#f6f5f1]=])
set(COLOR_CODE_BG [=[#f5f5f0]=])
set(COLOR_MARK [=[#fff2a8]=])
set(COLOR_TABLE_HEAD [=[#f6f5f1]=])
set(FONT_BODY [=["Georgia", "Times New Roman", "Noto Serif", "Noto Serif CJK SC", "Source Han Serif SC", "SimSun", serif]=])
set(FONT_HEADING [=["Georgia", "Times New Roman", "Noto Serif", "Noto Serif CJK SC", "Source Han Serif SC", "SimSun", serif]=])
set(FONT_CODE [=["SFMono-Regular", "JetBrains Mono", "DejaVu Sans Mono", Menlo, Consolas, "Liberation Mono", "Courier New", monospace]=])
set(FONT_SIZE_BASE [=[12pt]=])
set(FONT_SIZE_H1 [=[20pt]=])
set(FONT_SIZE_H2 [=[16pt]=])
set(FONT_SIZE_H3 [=[13.5pt]=])
set(LINE_HEIGHT [=[1.6]=])
set(BODY_ALIGN [=[justify]=])
set(HEADING_TRANSFORM [=[none]=])
set(HEADING_RULES [=[
/* Scholarly headings: a centred title, numbered-looking sections */
h1 { text-align: center; font-weight: 700; margin-bottom: var(--space-lg); }
h2 { border-bottom: 1px solid var(--color-rule); padding-bottom: 0.2em; }
h3 { font-style: italic; font-weight: 600; }
p + p { text-indent: 1.5em; }]=])
set(LIST_STYLE [=[disc]=])
set(LIST_PADDING [=[1.6em]=])
set(NESTED_LIST_RULES [=[
ul ul {
  list-style: circle;
}

ul ul ul {
  list-style: square;
}]=])
set(TABLE_FONT_SIZE [=[0.95em]=])
set(CELL_PADDING [=[0.4em 0.65em]=])
set(TABLE_RULES [=[]=])
set(TOKEN_KEYWORD [=[#2b3a8c]=])
set(TOKEN_TYPE [=[#7a3e9d]=])
set(TOKEN_STRING [=[#2e7d32]=])
set(TOKEN_ESCAPE [=[#2e7d32]=])
set(TOKEN_COMMENT [=[#7d7d7d]=])
set(TOKEN_PREPROC [=[#7d7d7d]=])
set(TOKEN_NUMBER [=[#b35900]=])
set(TOKEN_FUNCTION [=[#1f4e8c]=])
set(TOKEN_BUILTIN [=[#6a1b9a]=])
set(TOKEN_CLASS [=[#7a3e9d]=])
set(TOKEN_ATTRIBUTE [=[#2b3a8c]=])
set(TOKEN_VARIABLE [=[#1f4e8c]=])
set(TOKEN_OPERATOR [=[#444444]=])
set(TOKEN_PUNCTUATION [=[#444444]=])
set(TOKEN_HEADING [=[#1f4e8c]=])
set(COVER_ALIGN_ITEMS [=[center]=])
set(COVER_TEXT_ALIGN [=[center]=])
set(TOC_TITLE_ALIGNMENT [=[
  text-align: center;
  text-transform: uppercase;
  letter-spacing: 0.12em;]=])
set(PAGE_MARGIN [=[2.5cm 2cm 2.5cm 2cm]=])
