/* The page's state: what the core last said and what the player is looking
   at. Views are drawn whole from it; records pushed by the core redraw only
   the play block, the two chips and the settings view while it is shown.
   Sealed: a field set under a misspelt name fails at once. */
var State = (function () {
  'use strict';

  var state = {
    settings: {},
    version: '',
    game: { status: 'idle' },
    self: { status: 'idle' },
    running: false,
    content: {},
    status: null,
    page: 'home',
    slide: 0,
    updPage: 0,
    updSel: null,
    updTab: 'client',
    newsOpen: null,
    calMonth: null,
    // The content feed as an object, whatever the core handed over.
    feed: function () { return state.content && typeof state.content === 'object' ? state.content : {}; }
  };
  return Object.seal(state);
})();
