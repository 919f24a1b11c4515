// Where a path is drawn broken across lines, measured in the page: a path may end a line only after
// one of its "/"s, and a name in it is cut only where that name alone is wider than the line.
import type { Page } from 'playwright-core';
import { expect } from 'vitest';

/** Each path piece drawn over two lines though it would fit on one, with the text around it. */
export function pathsBrokenInside(page: Page, within = 'body'): Promise<string[]> {
  return page.evaluate((within) => {
    const broken: string[] = [];
    for (const root of Array.from(document.querySelectorAll(within))) {
      for (const part of Array.from(root.querySelectorAll<HTMLElement>('.vp-path-part'))) {
        const text = part.firstChild;
        if (!text || text.nodeType !== Node.TEXT_NODE || (text.textContent ?? '').length < 2) continue;
        const range = document.createRange();
        const topOf = (index: number) => {
          range.setStart(text, index);
          range.setEnd(text, index + 1);
          return range.getBoundingClientRect().top;
        };
        const last = (text.textContent ?? '').length - 1;
        const lineHeight = parseFloat(getComputedStyle(part).lineHeight) || 16;
        if (Math.abs(topOf(last) - topOf(0)) < lineHeight / 2) continue;
        // A name wider than the whole line takes the line and is cut: the one break allowed inside.
        const line = part.parentElement?.closest<HTMLElement>('div, li, p, td, span.vp-toast-message')?.clientWidth ?? 0;
        if (part.getBoundingClientRect().width >= line - 1) continue;
        broken.push(`"${text.textContent}" in "${(part.closest('.vp-path')?.textContent ?? '').slice(0, 120)}"`);
      }
    }
    return broken;
  }, within);
}

export async function expectPathsWhole(page: Page, within = 'body'): Promise<void> {
  expect(await pathsBrokenInside(page, within)).toEqual([]);
}
