// Placeholder search box widget: integrations embed it; the real widget replaces it.
export function searchbox(element, options = {}) {
  const box = document.createElement("div");
  box.className = "ruvo-searchbox";
  box.textContent = options.placeholder || "ruvo search box";
  element.append(box);
  return { destroy: () => box.remove() };
}
