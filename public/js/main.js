// Entry module: start-up and routing grow here.
const app = document.getElementById('app');
if (app) app.replaceChildren();
