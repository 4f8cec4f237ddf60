"use strict";
// The console's views come with a later version; the page only shows the server's identity.
fetch("/api/v1/ping").then((r) => r.json()).then((p) => {
  const el = document.createElement("p");
  el.textContent = `${p.name} — version ${p.version}`;
  document.getElementById("app").appendChild(el);
}).catch(() => {});
