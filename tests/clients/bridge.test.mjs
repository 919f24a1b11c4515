// The loopback bridge as a real client sees it: the official Anthropic TypeScript SDK talks to a
// conversion route, which turns its Messages requests into Responses requests for a fake model
// gateway and the gateway's answers back into Messages answers and event streams.

import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import Anthropic from '@anthropic-ai/sdk';

const buildDir = process.env.VARNEL_BUILD_DIR ?? path.resolve(import.meta.dirname, '../../build');
const serverPath = path.join(buildDir, 'tests/bridge_support/bridge_test_server');

let server;
let bridge;

// Starts the bridge and the fake gateway; resolves with the line of facts the program prints.
function startBridge() {
  return new Promise((resolve, reject) => {
    server = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    server.once('error', reject);
    server.once('exit', (code) => reject(new Error(`bridge_test_server exited with ${code}`)));
    createInterface({ input: server.stdout }).once('line', (line) => resolve(JSON.parse(line)));
  });
}

const weatherTool = {
  name: 'get_weather',
  description: 'The current weather in a city.',
  input_schema: {
    type: 'object',
    properties: { city: { type: 'string' }, unit: { type: 'string', enum: ['celsius', 'fahrenheit'] } },
    required: ['city'],
  },
};

function request() {
  return {
    model: 'claude-sonnet-4-5',
    max_tokens: 2048,
    thinking: { type: 'enabled', budget_tokens: 1024 },
    tools: [weatherTool],
    messages: [{ role: 'user', content: 'What is the weather in Paris?' }],
  };
}

// The parts of a message that both delivery forms must agree on.
function essence(message) {
  return {
    type: message.type,
    role: message.role,
    model: message.model,
    content: message.content,
    stop_reason: message.stop_reason,
    stop_sequence: message.stop_sequence,
    output_tokens: message.usage.output_tokens,
  };
}

describe('Anthropic SDK through the loopback bridge', () => {
  let client;

  before(async () => {
    bridge = await startBridge();
    // Configured as Claude Desktop is: the route URL ending in /v1 and the local token as key.
    client = new Anthropic({ apiKey: bridge.token, baseURL: bridge.routeUrl, maxRetries: 0, timeout: 20_000 });
  });

  after(() => {
    server?.stdin.end();
  });

  test('lists the route models', async () => {
    const ids = [];
    for await (const model of client.models.list()) ids.push(model.id);
    assert.deepEqual(ids, [bridge.upstreamModel]);
  });

  test('a non-streamed answer with thinking and a tool call', async () => {
    const message = await client.messages.create(request());
    assert.equal(message.type, 'message');
    assert.equal(message.model, 'claude-sonnet-4-5');
    assert.equal(message.stop_reason, 'tool_use');
    assert.deepEqual(
      message.content.map((block) => block.type),
      ['thinking', 'text', 'tool_use'],
    );
    const [thinking, text, tool] = message.content;
    assert.match(thinking.signature, /^vx-r1\./);
    assert.match(text.text, /sunny in Paris/);
    assert.equal(tool.name, 'get_weather');
    assert.deepEqual(tool.input, { city: 'Paris', unit: 'celsius' });
  });

  test('a streamed answer accumulates to the non-streamed one', async () => {
    const whole = await client.messages.create(request());
    const stream = client.messages.stream(request());
    const events = [];
    stream.on('streamEvent', (event) => events.push(event.type));
    const final = await stream.finalMessage();
    assert.equal(events[0], 'message_start');
    assert.equal(events.at(-1), 'message_stop');
    assert.ok(events.includes('content_block_delta'));
    assert.deepEqual(essence(final), essence(whole));
  });

  test('the thinking block and the tool result go back in the next turn', async () => {
    const first = await client.messages.stream(request()).finalMessage();
    const tool = first.content.find((block) => block.type === 'tool_use');
    const next = await client.messages.create({
      ...request(),
      messages: [
        ...request().messages,
        { role: 'assistant', content: first.content },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: tool.id, content: '18 degrees, sunny' }] },
      ],
    });
    // The fake gateway says so when the reasoning state of the first turn came back to it.
    const text = next.content.find((block) => block.type === 'text');
    assert.match(text.text, /^Reasoning restored\./);
  });

  test('counts tokens locally', async () => {
    const counted = await client.messages.countTokens({
      model: 'claude-sonnet-4-5',
      messages: [{ role: 'user', content: 'hello' }],
    });
    assert.ok(Number.isInteger(counted.input_tokens) && counted.input_tokens > 128);
  });

  test('refuses a wrong local token', async () => {
    const stranger = new Anthropic({ apiKey: 'vx-local-wrong', baseURL: bridge.routeUrl, maxRetries: 0 });
    await assert.rejects(stranger.messages.create(request()), (error) => {
      assert.equal(error.status, 401);
      assert.equal(error.error?.error?.type, 'authentication_error');
      return true;
    });
  });
});
