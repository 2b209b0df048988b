/* Icon set: 24 x 24 drawings that take the text colour, so the surrounding
   rule decides size and colour. Line icons are stroked, solid ones filled. */
var Icons = (function () {
  'use strict';

  var DRAWINGS = (function () {
    function line(d) {
      return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + d + '</svg>';
    }
    function solid(d) {
      return '<svg viewBox="0 0 24 24" fill="currentColor" stroke="none" aria-hidden="true">' + d + '</svg>';
    }
    return {
      home: line('<path d="M3.5 10.5 12 3.5l8.5 7"/><path d="M5.5 9v10.5h5v-6h3v6h5V9"/>'),
      news: line('<rect x="4" y="3.5" width="16" height="17" rx="2"/><path d="M8 8h8M8 12h8M8 16h5"/>'),
      file: line('<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/><path d="M9 13h6M9 17h6"/>'),
      calendar: line('<rect x="3.5" y="5" width="17" height="15.5" rx="2"/><path d="M3.5 10h17"/><path d="M8 3v4M16 3v4"/>'),
      store: line('<path d="M5 8h14l-1.2 11.2a2 2 0 0 1-2 1.8H8.2a2 2 0 0 1-2-1.8z"/><path d="M9 10V7a3 3 0 0 1 6 0v3"/>'),
      settings: line('<circle cx="12" cy="12" r="3"/><path d="M12 2.8v2.4M12 18.8v2.4M4.6 4.6l1.7 1.7M17.7 17.7l1.7 1.7M2.8 12h2.4M18.8 12h2.4M4.6 19.4l1.7-1.7M17.7 6.3l1.7-1.7"/><circle cx="12" cy="12" r="6.5"/>'),
      discord: solid('<path d="M18.9 5.6A16 16 0 0 0 15 4.4l-.5 1a14.6 14.6 0 0 0-5 0l-.5-1a16 16 0 0 0-3.9 1.2C2.6 9.3 2 13 2.3 16.6a16 16 0 0 0 4.8 2.4l1-1.6a10 10 0 0 1-1.6-.8l.4-.3a11.4 11.4 0 0 0 10.2 0l.4.3-1.6.8 1 1.6a16 16 0 0 0 4.8-2.4c.4-4.2-.6-7.8-2.8-11zM9 14.4c-1 0-1.7-.9-1.7-2s.8-2 1.7-2 1.8.9 1.7 2c0 1.1-.8 2-1.7 2zm6 0c-1 0-1.7-.9-1.7-2s.8-2 1.7-2 1.8.9 1.7 2c0 1.1-.8 2-1.7 2z"/>'),
      instagram: line('<rect x="3.5" y="3.5" width="17" height="17" rx="5"/><circle cx="12" cy="12" r="4"/><path d="M17.2 6.8h.01"/>'),
      youtube: solid('<path d="M21.6 7.2a2.5 2.5 0 0 0-1.8-1.8C18.2 5 12 5 12 5s-6.2 0-7.8.4a2.5 2.5 0 0 0-1.8 1.8C2 8.8 2 12 2 12s0 3.2.4 4.8a2.5 2.5 0 0 0 1.8 1.8c1.6.4 7.8.4 7.8.4s6.2 0 7.8-.4a2.5 2.5 0 0 0 1.8-1.8c.4-1.6.4-4.8.4-4.8s0-3.2-.4-4.8zM10 15.2V8.8l5.4 3.2z"/>'),
      tiktok: solid('<path d="M16.5 3h-3.3v12.4a2.7 2.7 0 1 1-2.7-2.7c.3 0 .6 0 .8.1V9.4a6 6 0 1 0 5.2 6V9.2a7.3 7.3 0 0 0 4.2 1.3V7.2a4.2 4.2 0 0 1-4.2-4.2z"/>'),
      globe: line('<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3a13.5 13.5 0 0 1 0 18a13.5 13.5 0 0 1 0-18z"/>'),
      minimize: line('<path d="M5 12h14"/>'),
      close: line('<path d="M6 6l12 12M18 6 6 18"/>'),
      left: line('<path d="M15 5l-7 7 7 7"/>'),
      right: line('<path d="M9 5l7 7-7 7"/>'),
      down: line('<path d="M5 9l7 7 7-7"/>'),
      play: solid('<path d="M8 4.9a1.2 1.2 0 0 1 1.8-1l10 6.1a1.2 1.2 0 0 1 0 2L9.8 18.1A1.2 1.2 0 0 1 8 17.1z" transform="translate(-1.5 1)"/>'),
      pause: solid('<rect x="6" y="4.5" width="4" height="15" rx="1.2"/><rect x="14" y="4.5" width="4" height="15" rx="1.2"/>'),
      download: line('<path d="M12 3.5v11"/><path d="M7 10l5 5 5-5"/><path d="M4.5 20h15"/>'),
      folder: line('<path d="M3.5 7a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2V18a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/>'),
      refresh: line('<path d="M20 11a8 8 0 0 0-14.3-4.7L4 8"/><path d="M4 3.5V8h4.5"/><path d="M4 13a8 8 0 0 0 14.3 4.7L20 16"/><path d="M20 20.5V16h-4.5"/>'),
      wrench: line('<g transform="translate(1.2 1.2) scale(0.9)"><path d="M15.5 3a5 5 0 0 0-4.6 6.9l-7 7a2.1 2.1 0 0 0 3 3l7-7A5 5 0 0 0 21 8.5l-3 1-2.5-2.5 1-3z"/></g>'),
      check: line('<path d="M4.5 12.5l5 5 10-11"/>'),
      alert: line('<path d="M10.3 4.2 2.6 17.5A2 2 0 0 0 4.3 20.5h15.4a2 2 0 0 0 1.7-3L13.7 4.2a2 2 0 0 0-3.4 0z"/><path d="M12 9.5v4"/><path d="M12 17h.01"/>'),
      external: line('<path d="M14 4h6v6"/><path d="M20 4l-9 9"/><path d="M18 14v4a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4"/>'),
      eye: line('<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>')
    };
  })();

  // One icon as a markup fragment; an unknown name gives an empty box.
  function icon(name, cls) {
    var svg = Object.prototype.hasOwnProperty.call(DRAWINGS, name) ? DRAWINGS[name] : '';
    return Util.html`<i class="ic${cls ? ' ' + cls : ''}">${Util.safe(svg)}</i>`;
  }

  return Object.freeze({ icon: icon });
})();
