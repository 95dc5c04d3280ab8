# The technical theme: the values it gives the placeholders of ../theme.css.in.
set(THEME [=[technical]=])
set(DESCRIPTION [=[A light palette modelled on GitHub: sans-serif body, monospace code.]=])
set(COLOR_TEXT [=[#1f2328]=])
set(COLOR_MUTED [=[#59636e]=])
set(COLOR_ACCENT [=[#0969da]=])
set(COLOR_LINK [=[#0969da]=])
set(COLOR_RULE [=[#d1d9e0]=])
set(COLOR_SOFT [=[#f6f8fa]=])
set(COLOR_CODE_BG [=[#f6f8fa]=])
set(COLOR_MARK [=[#fff8c5]=])
set(COLOR_TABLE_HEAD [=[#f6f8fa]=])
set(FONT_BODY [=[-apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", Arial, "Noto Sans", "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif]=])
set(FONT_HEADING [=[-apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", Arial, "Noto Sans", "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif]=])
set(FONT_CODE [=["SFMono-Regular", "JetBrains Mono", "DejaVu Sans Mono", Menlo, Consolas, "Liberation Mono", "Courier New", monospace]=])
set(FONT_SIZE_BASE [=[11pt]=])
set(FONT_SIZE_H1 [=[21pt]=])
set(FONT_SIZE_H2 [=[16pt]=])
set(FONT_SIZE_H3 [=[13pt]=])
set(LINE_HEIGHT [=[1.6]=])
set(BODY_ALIGN [=[left]=])
set(HEADING_TRANSFORM [=[none]=])
set(HEADING_RULES [=[
/* GitHub-like headings */
h1, h2 { border-bottom: 1px solid var(--color-rule); padding-bottom: 0.3em; color: var(--color-text); }
h3, h4, h5 { color: var(--color-text); }]=])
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
set(TOKEN_KEYWORD [=[#cf222e]=])
set(TOKEN_TYPE [=[#953800]=])
set(TOKEN_STRING [=[#0a3069]=])
set(TOKEN_ESCAPE [=[#0a3069]=])
set(TOKEN_COMMENT [=[#59636e]=])
set(TOKEN_PREPROC [=[#59636e]=])
set(TOKEN_NUMBER [=[#0550ae]=])
set(TOKEN_FUNCTION [=[#8250df]=])
set(TOKEN_BUILTIN [=[#953800]=])
set(TOKEN_CLASS [=[#953800]=])
set(TOKEN_ATTRIBUTE [=[#cf222e]=])
set(TOKEN_VARIABLE [=[#8250df]=])
set(TOKEN_OPERATOR [=[#1f2328]=])
set(TOKEN_PUNCTUATION [=[#1f2328]=])
set(TOKEN_HEADING [=[#8250df]=])
set(COVER_ALIGN_ITEMS [=[flex-start]=])
set(COVER_TEXT_ALIGN [=[left]=])
set(TOC_TITLE_ALIGNMENT [=[  text-align: left;]=])
set(PAGE_MARGIN [=[2cm 2cm 2.5cm 2cm]=])
