// Stands in for highlight.js in the widgets' build: code in replies is shown
// as plain (escaped) text, which saves the widget most of its size. The
// Markdown renderer and its sanitiser are the console's own.
const plainCode = {
  registerLanguage(): void {},
  getLanguage(): undefined {
    return undefined;
  },
  highlight(): never {
    throw new Error("no code highlighting in the widgets");
  },
};
export default plainCode;
