// Search box loader: include it with
//   <script src="<server>/integration/<id>/widget"></script>
// and put <div id="ruvo-searchbox"></div> where the box goes.
(function () {
  var settings = { id: "$[[ID]]", endpoint: "$[[ENDPOINT]]", version: "$[[VER]]" };
  if (window.__ruvoSearchboxLoaded) return;
  window.__ruvoSearchboxLoaded = true;
  var script = document.createElement("script");
  script.type = "module";
  script.src = settings.endpoint + "/widget/searchbox/index.js?v=" + encodeURIComponent(settings.version);
  script.onload = function () {
    if (window.RuvoSearchbox && typeof window.RuvoSearchbox.init === "function") {
      window.RuvoSearchbox.init({
        container: "#ruvo-searchbox",
        id: settings.id,
        server: settings.endpoint,
      });
    }
  };
  document.head.appendChild(script);
})();
