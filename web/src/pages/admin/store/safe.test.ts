import { describe, expect, it } from "vitest";
import { webLink } from "../../../app/links";
import { safeImage } from "./safe";

describe("safeImage", () => {
  it.each([
    ["https://cdn.test/icon.png", "https://cdn.test/icon.png"],
    ["/assets/icons/x.svg", "/assets/icons/x.svg"],
    ["data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    // Scripts can ride in SVG, and a protocol-relative address leaves the server.
    ["data:image/svg+xml;base64,PHN2Zz4=", undefined],
    ["//evil.test/x.png", undefined],
    ["javascript:alert(1)", undefined],
    ["icon.png", undefined],
    [undefined, undefined],
  ])("%s", (src, shown) => expect(safeImage(src)).toBe(shown));
});

describe("webLink", () => {
  it.each([
    ["https://github.test/acme/tool", "https://github.test/acme/tool"],
    ["http://example.test", "http://example.test/"],
    ["javascript:alert(1)", undefined],
    ["data:text/html,<script>x</script>", undefined],
    ["/relative", undefined],
    ["", undefined],
  ])("%s", (href, followed) => expect(webLink(href)).toBe(followed));
});
