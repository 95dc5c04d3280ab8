// Placeholder full-screen search widget: integrations embed it; the real widget replaces it.
export function fullscreen(element, options = {}) {
  const box = document.createElement("div");
  box.className = "ruvo-fullscreen";
  box.textContent = options.placeholder || "ruvo full-screen search";
  element.append(box);
  return { destroy: () => box.remove() };
}
