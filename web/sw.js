// Keeps the page's files so that the page reloads without a connection (a
// technician in a basement). Each file comes from the network while there
// is one, so a new build is used at once, and the copy kept is renewed;
// without a network the kept copy serves.
'use strict';

const CACHE = 'kavrin-page';
const FILES = ['./', 'index.html', 'app.js', 'style.css', 'kavrin.js', 'kavrin.wasm', 'favicon.ico',
  'manifest.webmanifest'];
const KEPT = new Set(FILES.map((f) => new URL(f, self.registration.scope).href));

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

// The page's options are in the query; the file kept is the same for all.
function keyOf(request) {
  const url = new URL(request.url);
  url.search = '';
  url.hash = '';
  return url.href;
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET') return;
  const key = keyOf(request);
  if (!KEPT.has(key)) return;
  event.respondWith(fetch(request).then((response) => {
    if (response.ok) {
      const copy = response.clone();
      event.waitUntil(caches.open(CACHE).then((cache) => cache.put(key, copy)));
    }
    return response;
  }, (err) => caches.match(key).then((kept) => kept || Promise.reject(err))));
});
