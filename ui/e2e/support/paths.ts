import { join } from 'node:path';

export const uiRoot = join(__dirname, '../..');
/** The page built for the browser tests (kept apart from dist, which the program embeds). */
export const builtPage = join(uiRoot, 'node_modules/.e2e-dist');
export const resultsFolder = join(uiRoot, 'test-results');
/** The scripted relay's built-in scenarios (tests/support/scenarios/<name>.json). */
export const scenarioFolder = join(uiRoot, '../tests/support/scenarios');
