import { askStartupQuestions } from './app/startupQuestions';
import './styles/app.css';

// How long the page's script waits for the session's answer before it is evaluated anyway.
const SESSION_WAIT_MS = 50;

// The first questions leave before the rest of the page's script is fetched and evaluated. It is
// evaluated once the questions that wait for the session are out too: the evaluation holds the page's
// one thread, and the session's answer, and the lists after it, would wait behind it.
const startup = askStartupQuestions();
void Promise.race([startup.asked, new Promise((resolve) => setTimeout(resolve, SESSION_WAIT_MS))])
  .then(() => import('./app/mountPage'))
  .then(({ mountPage }) => mountPage(startup.answered));
