// The ruvo search box. Paste the tag where the box should stand:
//   <script src="https://<server>/integration/<id>/widget"></script>
// or name the element to put it in: <script data-target="#search" src="…"></script>.
// The box lives in a shadow root of its own and sends no cookie of this page.
(function () {
  var id = "$[[ID]]";
  var endpoint = "$[[ENDPOINT]]";
  var version = "$[[VER]]";
  var kind = "searchbox";

  var tag = document.currentScript;
  if (!tag) {
    // A module script has no currentScript: take the last tag that loads this wrapper.
    var tags = document.querySelectorAll("script[src]");
    for (var i = tags.length - 1; i >= 0 && !tag; i--) {
      if (tags[i].src.indexOf("/integration/" + encodeURIComponent(id) + "/widget") >= 0 &&
          !tags[i].hasAttribute("data-ruvo-mounted")) tag = tags[i];
    }
  }
  if (!tag || tag.hasAttribute("data-ruvo-mounted")) return;
  tag.setAttribute("data-ruvo-mounted", "");
  if (!endpoint) endpoint = new URL(tag.src, location.href).origin;
  endpoint = endpoint.replace(/\/+$/, "");

  function named() {
    var selector = tag.getAttribute("data-target");
    try {
      return selector ? document.querySelector(selector) : document.getElementById("ruvo-" + id);
    } catch (e) {
      return null;
    }
  }

  // Where the tag stands, unless it stands in the head.
  var host = named();
  if (!host && tag.parentNode && tag.parentNode !== document.head) {
    host = document.createElement("div");
    tag.parentNode.insertBefore(host, tag);
  }

  function mount(module) {
    var place = host || named();
    if (!place) {
      place = document.createElement("div");
      document.body.appendChild(place);
    }
    module[kind](place, { id: id, endpoint: endpoint, version: version });
  }

  var loading = import(endpoint + "/widgets/" + kind + "/index.js?v=" + encodeURIComponent(version));
  loading.then(function (module) {
    if (host || document.readyState !== "loading") mount(module);
    else document.addEventListener("DOMContentLoaded", function () { mount(module); });
  }, function (error) {
    console.warn("ruvo: the search box could not be loaded", error);
  });
})();
