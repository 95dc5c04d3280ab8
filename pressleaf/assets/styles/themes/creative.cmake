# The creative theme: the values it gives the placeholders of ../theme.css.in.
set(THEME [=[creative]=])
set(DESCRIPTION [=[Colourful heading badges on a Nord palette, dashes instead of bullets.]=])
set(COLOR_TEXT [=[#2e3440]=])
set(COLOR_MUTED [=[#4c566a]=])
set(COLOR_ACCENT [=[#5e81ac]=])
set(COLOR_LINK [=[#88c0d0]=])
set(COLOR_RULE [=[#d8dee9]=])
set(COLOR_SOFT [=[#eceff4]=])
set(COLOR_CODE_BG [=[#eceff4]=])
set(COLOR_MARK [=[#ebcb8b]=])
set(COLOR_TABLE_HEAD [=[#eceff4]=])
set(FONT_BODY [=[-apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", Arial, "Noto Sans", "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif]=])
set(FONT_HEADING [=[-apple-system, BlinkMacSystemFont, "Segoe UI", "Helvetica Neue", Arial, "Noto Sans", "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif]=])
set(FONT_CODE [=["SFMono-Regular", "JetBrains Mono", "DejaVu Sans Mono", Menlo, Consolas, "Liberation Mono", "Courier New", monospace]=])
set(FONT_SIZE_BASE [=[11pt]=])
set(FONT_SIZE_H1 [=[22pt]=])
set(FONT_SIZE_H2 [=[16pt]=])
set(FONT_SIZE_H3 [=[13pt]=])
set(LINE_HEIGHT [=[1.6]=])
set(BODY_ALIGN [=[left]=])
set(HEADING_TRANSFORM [=[none]=])
set(HEADING_RULES [=[
/* Heading badges */
h1, h2, h3 {
  display: inline-block;
  padding: 0.15em 0.6em;
  border-radius: 0.4em;
  color: #ffffff;
}
h1 { background: #5e81ac; }
h2 { background: #88c0d0; color: #2e3440; }
h3 { background: #a3be8c; color: #2e3440; }
h1 + *, h2 + *, h3 + * { clear: both; }
h4 { color: #b48ead; }
h5 { color: #d08770; }]=])
set(LIST_STYLE [=[none]=])
set(LIST_PADDING [=[1.4em]=])
set(NESTED_LIST_RULES [=[
ul > li::before {
  content: "\2013";
  color: var(--color-accent);
  display: inline-block;
  width: 1.2em;
  margin-left: -1.2em;
}]=])
set(TABLE_FONT_SIZE [=[0.95em]=])
set(CELL_PADDING [=[0.4em 0.65em]=])
set(TABLE_RULES [=[]=])
set(TOKEN_KEYWORD [=[#81a1c1]=])
set(TOKEN_TYPE [=[#8fbcbb]=])
set(TOKEN_STRING [=[#a3be8c]=])
set(TOKEN_ESCAPE [=[#a3be8c]=])
set(TOKEN_COMMENT [=[#616e88]=])
set(TOKEN_PREPROC [=[#616e88]=])
set(TOKEN_NUMBER [=[#b48ead]=])
set(TOKEN_FUNCTION [=[#88c0d0]=])
set(TOKEN_BUILTIN [=[#5e81ac]=])
set(TOKEN_CLASS [=[#8fbcbb]=])
set(TOKEN_ATTRIBUTE [=[#81a1c1]=])
set(TOKEN_VARIABLE [=[#88c0d0]=])
set(TOKEN_OPERATOR [=[#81a1c1]=])
set(TOKEN_PUNCTUATION [=[#4c566a]=])
set(TOKEN_HEADING [=[#88c0d0]=])
set(COVER_ALIGN_ITEMS [=[flex-start]=])
set(COVER_TEXT_ALIGN [=[left]=])
set(TOC_TITLE_ALIGNMENT [=[  text-align: left;]=])
set(PAGE_MARGIN [=[2cm 2cm 2.5cm 2cm]=])
