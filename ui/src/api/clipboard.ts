/** Writes a text to the clipboard of the web view; fails when the page may not write it. */
export async function writeClipboardText(text: string): Promise<void> {
  if (typeof navigator === 'undefined' || !navigator.clipboard?.writeText) {
    throw new Error('The clipboard is not available.');
  }
  await navigator.clipboard.writeText(text);
}
