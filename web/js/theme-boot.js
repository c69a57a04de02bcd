// Runs in the page head before the first frame: marks the desktop/phone app
// and applies a pinned theme so the page never flashes the wrong colours.
(function () {
  var root = document.documentElement;
  if (window.__QUILLO_SHELL__) root.classList.add('app');
  try {
    var theme = window.localStorage.getItem('theme');
    if (theme === 'light') root.classList.add('theme-light');
    else if (theme === 'dark') root.classList.add('theme-dark');
  } catch (e) {
    // Storage cannot be read: the system theme applies.
  }
})();
