// Words broken inside themselves: "Provi/der", "QU/OTA/LIMI/T", "無/限額度". Each word the page shows
// (as the browser's own word segmentation finds it, Chinese included) is measured where it is drawn,
// and one whose box spans two lines is named. Chinese running text may wrap between any two
// characters, so Chinese words are held whole only in short texts: titles, headers, values, badges.
import type { Page } from 'playwright-core';
import { expect } from 'vitest';

export interface WordBoxOptions {
  /** Where the words are looked for; every text below these elements. */
  within?: string;
  /** Elements whose text may break anywhere by design: paths, logs, fields. */
  mayBreak?: string;
  /** A text this long or shorter is a label, and its Chinese words are held whole too. */
  labelChars?: number;
  /** Elements whose Chinese words are held whole however long their text: table cells, titles, badges. */
  labels?: string;
}

const defaults: Required<WordBoxOptions> = {
  within: '.vp-card, .vp-table, .vp-alert',
  mayBreak: '.vp-break, pre, code, textarea, input, select, .vp-sr-only',
  labelChars: 12,
  labels: 'th, td, .vp-card-title, .vp-badge, button',
};

/** Each word drawn over two lines, with the element that holds it and its text. */
export async function wordsBrokenInside(page: Page, options: WordBoxOptions = {}): Promise<string[]> {
  const { within, mayBreak, labelChars, labels } = { ...defaults, ...options };
  return page.evaluate(
    ({ within, mayBreak, labelChars, labels }) => {
      const chinese = /[\u3400-\u9fff]/;
      const segmenter = new Intl.Segmenter(document.documentElement.lang || 'en', { granularity: 'word' });
      const broken: string[] = [];
      const seen = new Set<Node>();
      const named = (element: Element) => {
        const testId = element.closest('[data-testid]')?.getAttribute('data-testid');
        const classes = Array.from(element.classList).join('.');
        return `${testId ? `[${testId}] ` : ''}${element.tagName.toLowerCase()}${classes ? `.${classes}` : ''}`;
      };
      for (const root of Array.from(document.querySelectorAll(within))) {
        const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const holder = node.parentElement;
          if (seen.has(node) || !holder || holder.closest(mayBreak)) continue;
          seen.add(node);
          const text = (node as Text).data;
          const label = text.trim().length <= labelChars || holder.closest(labels) !== null;
          for (const { segment, index, isWordLike } of segmenter.segment(text)) {
            if (!isWordLike || segment.length < 2 || (chinese.test(segment) && !label)) continue;
            const range = document.createRange();
            range.setStart(node, index);
            range.setEnd(node, index + segment.length);
            const boxes = Array.from(range.getClientRects()).filter((box) => box.width > 0 && box.height > 0);
            if (boxes.length < 2) continue;
            const tops = boxes.map((box) => box.top);
            const lineHeight = Math.min(...boxes.map((box) => box.height));
            if (Math.max(...tops) - Math.min(...tops) >= lineHeight / 2) {
              broken.push(`${named(holder)}: "${segment}" in "${text.trim().slice(0, 80)}"`);
            }
          }
        }
      }
      return broken;
    },
    { within, mayBreak, labelChars, labels },
  );
}

/** Holds every word the page shows in its cards, tables and alerts (or `within`) to one line. */
export async function expectNoWordBrokenInside(page: Page, options: WordBoxOptions = {}): Promise<void> {
  expect(await wordsBrokenInside(page, options)).toEqual([]);
}
