// Full-screen and modal chat loader: include it with
//   <script src="<server>/integration/<id>/widget"></script>
// and put <div id="ruvo-fullscreen"></div> where the page goes.
(function () {
  var settings = { id: "$[[ID]]", endpoint: "$[[ENDPOINT]]", version: "$[[VER]]" };
  if (window.__ruvoFullscreenLoaded) return;
  window.__ruvoFullscreenLoaded = true;
  var script = document.createElement("script");
  script.type = "module";
  script.src = settings.endpoint + "/widget/fullscreen/index.js?v=" + encodeURIComponent(settings.version);
  script.onload = function () {
    if (window.RuvoFullscreen && typeof window.RuvoFullscreen.init === "function") {
      window.RuvoFullscreen.init({
        container: "#ruvo-fullscreen",
        id: settings.id,
        server: settings.endpoint,
      });
    }
  };
  document.head.appendChild(script);
})();
