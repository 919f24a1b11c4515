// The window client: loaded on demand by the title bar, only inside the desktop program.
import { windowControls } from './shell';

export const currentWindow = windowControls;
