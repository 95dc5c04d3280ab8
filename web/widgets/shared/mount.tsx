// Puts a widget into an open shadow root of its own, beside its stylesheet,
// so the page's styles cannot reach in and the widget's cannot leak out.
import type { ComponentType, ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { widgetApi, type WidgetApi } from "../../src/api/widget";

/** What the wrapper script hands to a widget's entry. */
export interface WidgetOptions {
  /** The integration's identifier, sent as "APP-INTEGRATION-ID". */
  id: string;
  /** The server's address without a trailing "/"; the module's own origin when empty. */
  endpoint?: string;
  /** The cache key of the server's start, kept on the stylesheet's address. */
  version?: string;
}

export interface WidgetHandle {
  destroy(): void;
}

/** A file beside the module at `moduleUrl`, with the same query (the cache key). */
export function siblingUrl(moduleUrl: string, file: string): string {
  const url = new URL(file, moduleUrl);
  url.search = new URL(moduleUrl).search;
  return url.href;
}

export function endpointOf(options: WidgetOptions, moduleUrl: string): string {
  return (options.endpoint || new URL(moduleUrl).origin).replace(/\/+$/, "");
}

export function mountInShadow(host: Element, kind: string, stylesheet: string, content: ReactNode): WidgetHandle {
  const shell = document.createElement("div");
  shell.setAttribute("data-ruvo-widget", kind);
  host.append(shell);
  const shadow = shell.attachShadow({ mode: "open" });
  const link = document.createElement("link");
  link.rel = "stylesheet";
  link.href = stylesheet;
  // Fetched without the page's cookies, like every request of the widget.
  link.crossOrigin = "anonymous";
  const root = document.createElement("div");
  // Shown once its stylesheet is there, so the page never sees it unstyled.
  root.style.display = "none";
  const show = () => root.style.removeProperty("display");
  link.addEventListener("load", show, { once: true });
  link.addEventListener("error", show, { once: true });
  shadow.append(link, root);
  const tree = createRoot(root);
  tree.render(content);
  return {
    destroy() {
      tree.unmount();
      shell.remove();
    },
  };
}

export interface WidgetAppProps<O extends WidgetOptions> {
  api: WidgetApi;
  options: O;
  endpoint: string;
}

/** A widget's entry: its app bound to the server and integration of `options`, in a shadow root in `host`. */
export function startWidget<O extends WidgetOptions>(
  kind: string,
  moduleUrl: string,
  App: ComponentType<WidgetAppProps<O>>,
  host: Element,
  options: O,
): WidgetHandle {
  const endpoint = endpointOf(options, moduleUrl);
  const api = widgetApi(endpoint, options.id);
  return mountInShadow(host, kind, siblingUrl(moduleUrl, "index.css"), <App api={api} options={options} endpoint={endpoint} />);
}
