// The back end's fixed messages as the page knows them stay in step with the program's sources: a
// message changed on one side only would reach the user untranslated.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { backendMessageTexts, wireTextOf, type BackendMessageKey } from '../../src/i18n/dictionaries/backendMessages';

const sourceRoot = join(__dirname, '../../../src');
// Messages of the page's own command layer, not of the program.
const pageMessages: BackendMessageKey[] = ['wireIncompletePreview', 'wireProgramNotRunning'];

function sources(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(cpp|hpp)$/.test(name) ? [path] : [];
  });
}

// The program's string literals, adjacent ones joined as the compiler joins them.
function literals(text: string): string[] {
  const found: string[] = [];
  const literal = /"((?:[^"\\\n]|\\.)*)"(\s*"((?:[^"\\\n]|\\.)*)")*/g;
  for (const match of text.matchAll(literal)) {
    found.push([...match[0].matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((part) => part[1]).join(''));
  }
  return found;
}

const programTexts = sources(sourceRoot).flatMap((file) => literals(readFileSync(file, 'utf8')));

// Chinese texts of the program that never reach the page, each place with why.
const textsNotForThePage = [
  'local_bridge/', // answers to the AI clients, in the texts their protocol carries
  'shell/tray_labels.hpp', // the tray menu's own table in three languages
  'purchases/page_seed_script.cpp', // device names the relay records for the embedded pages
];

// The Chinese literals of one source file, comments left out.
function chineseLiterals(file: string): string[] {
  const code = readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => !line.trim().startsWith('//'))
    .join('\n');
  return [...code.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)].map((match) => match[1]).filter((text) => /[\u4e00-\u9fff]/.test(text));
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The English texts the program fails with: the first literal of a failure it makes.
function englishFailureTexts(file: string): string[] {
  const code = readFileSync(file, 'utf8');
  const call = /(?:network_failure|new_command_error|invalid_input_error|tool_failure|configuration_error)\(\s*(?:base::ErrorCode::\w+,\s*)?(?:fmt::format\()?(?:std::string\()?"((?:[^"\\\n]|\\.)*)"/g;
  return [...code.matchAll(call)].map((match) => match[1]).filter((text) => /^[A-Za-z{]/.test(text) && !/[\u4e00-\u9fff]/.test(text));
}

// English texts of the program shown as they are sent, each with why: details of a reader or a
// store that only a maintainer acts on, and which reach the page inside a message of their own.
const technicalDetails = [
  'field `', // the record reader's texts, inside a message naming the file
  'invalid length ',
  'invalid type: ',
  'invalid value: ',
  'missing field `',
  'unknown variant `',
  'trailing characters',
  'JSON nested more than ',
  'Malformed session metadata: nested more than ', // inside the history's own message
  'secure random bytes are unavailable', // the system has no randomness: nothing the user can do here
  'secure random generation failed',
  'import context lock failed',
  'credential account name is invalid',
  'credential is too large',
  'Secret Service error: account name is longer than ', // inside the Secret Service message
  'stream did not contain valid UTF-8',
  'unknown operation: ', // a damaged record of an unfinished write, shown with the file kept aside
];

describe('back-end messages', () => {
  it('every English text the program fails with has an entry, or is a detail shown as sent', () => {
    // A message as the page finds it, its parts that vary matching anything; the program's literal
    // may be only the message's start, with the rest added after it.
    const starts = (Object.keys(backendMessageTexts.en) as BackendMessageKey[]).map(
      (key) => new RegExp(`^${wireTextOf(key).split(/\{\{\s*[A-Za-z0-9_.]+\s*\}\}/).map(escapeRegExp).join('[\\s\\S]*')}`),
    );
    const uncovered: string[] = [];
    for (const file of sources(sourceRoot)) {
      for (const text of englishFailureTexts(file)) {
        if (technicalDetails.includes(text)) continue;
        const sent = text.replace(/\{\}/g, 'x');
        if (!starts.some((start) => start.test(sent) || start.source.slice(1).startsWith(escapeRegExp(sent)))) {
          uncovered.push(`${relative(sourceRoot, file)}: ${text}`);
        }
      }
    }
    expect(uncovered).toEqual([]);
  });

  it('every fixed part of a message stands in one of the program\'s texts', () => {
    const missing: string[] = [];
    for (const key of Object.keys(backendMessageTexts.en) as BackendMessageKey[]) {
      if (pageMessages.includes(key)) continue;
      const wire = wireTextOf(key);
      // A separator the program adds between two texts of its own is a literal of its own.
      const pieces = wire
        .split(/\{\{\s*[A-Za-z0-9_.]+\s*\}\}/)
        .map((piece) => piece.replace(/^[；;] ?/, ''))
        .filter((piece) => piece.length >= 2);
      for (const piece of pieces) {
        if (!programTexts.some((text) => text.includes(piece))) missing.push(`${key}: ${piece}`);
      }
    }
    expect(missing).toEqual([]);
  });

  it('every Chinese text of the program that reaches the page has an entry', () => {
    const fixedParts = (Object.keys(backendMessageTexts.en) as BackendMessageKey[])
      .flatMap((key) => wireTextOf(key).split(/\{\{\s*[A-Za-z0-9_.]+\s*\}\}/))
      .filter((part) => /[\u4e00-\u9fff]/.test(part));
    const uncovered: string[] = [];
    for (const file of sources(sourceRoot)) {
      const place = relative(sourceRoot, file);
      if (textsNotForThePage.some((prefix) => place.startsWith(prefix))) continue;
      for (const text of chineseLiterals(file)) {
        // A literal is a whole message, or a piece the program joins with others into one.
        const known = fixedParts.some((part) => part.includes(text) || text.includes(part));
        if (!known) uncovered.push(`${place}: ${text}`);
      }
    }
    expect(uncovered).toEqual([]);
  });
});
