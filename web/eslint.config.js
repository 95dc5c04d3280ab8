// Lint for the console, the widgets and their tests: the recommended rules of
// ESLint, typescript-eslint and the React hooks plugin. Run by `make test`
// (CTest's web_lint) and by `npx eslint .` here.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    rules: {
      // Pages that mirror a prop or a settled value into local state set it
      // in an effect; that costs one extra render, not a wrong one.
      "react-hooks/set-state-in-effect": "off",
    },
  },
);
