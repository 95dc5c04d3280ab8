// Placeholder console: a page of its own until the real web console
// replaces this bundle.
const root = document.getElementById("root");

function show(title, text) {
  root.replaceChildren();
  const h = document.createElement("h1");
  h.textContent = title;
  const p = document.createElement("p");
  p.textContent = text;
  root.append(h, p);
}

show("ruvo", "The web console is not part of this build yet.");
