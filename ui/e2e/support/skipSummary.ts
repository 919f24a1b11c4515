import type { Reporter, TestModule } from 'vitest/node';
import { everyJourneyMustRun } from './skips';

interface Skipped {
  name: string;
  reason: string;
}

function skippedIn(modules: ReadonlyArray<TestModule>): Skipped[] {
  const skipped: Skipped[] = [];
  for (const module of modules) {
    for (const test of module.children.allTests('skipped')) {
      const result = test.result();
      const note = result.state === 'skipped' ? result.note : undefined;
      skipped.push({ name: `${module.moduleId.replace(/^.*\/e2e\//, 'e2e/')} > ${test.fullName}`, reason: note ?? 'no reason given' });
    }
  }
  return skipped;
}

/**
 * Ends the run with every journey that did not run and why, so a machine that cannot run some
 * journeys never passes in silence; where every journey must run (CI), a skipped one fails the run.
 */
export default class SkipSummary implements Reporter {
  onTestRunEnd(modules: ReadonlyArray<TestModule>): void {
    const skipped = skippedIn(modules);
    if (skipped.length === 0) return;
    const lines = skipped.map(({ name, reason }) => `  - ${name}: ${reason}`);
    console.log(`\n${skipped.length} journey(s) did not run here:\n${lines.join('\n')}\n`);
    if (everyJourneyMustRun()) {
      console.log('Every journey must run under CI: the run fails.');
      process.exitCode = 1;
    }
  }
}
