// The page's controller entry point. For now it only reports that the page is
// ready; the chat screens are started from here.
const status = document.getElementById('statusText');
if (status) status.textContent = window.__QUILLO_SHELL__ ? 'Ready (desktop)' : 'Ready';
document.documentElement.dataset.ready = 'true';
