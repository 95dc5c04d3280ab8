// Reads the stand-in LLM server through the official npm clients, so its wire
// format is the one those clients expect. Run by clients.py, which installs the
// clients pinned in package.json and starts the stand-in:
//   LLM_URL=http://127.0.0.1:PORT LLM_KEY=KEY LLM_CLIENTS_DIR=DIR node check_clients.mjs
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const base = process.env.LLM_URL;
const key = process.env.LLM_KEY;
const require = createRequire(process.env.LLM_CLIENTS_DIR + '/package.json');
const { OpenAI } = require('openai');
const { Ollama } = require('ollama');

async function control(method, path, body) {
  const res = await fetch(base + path, {
    method, headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(res.status, 200, `${method} ${path}`);
}
const script = (...rules) => control('POST', '/_standin/script', { rules });
const reset = async () => {
  await control('DELETE', '/_standin/script');
  await control('DELETE', '/_standin/faults');
};

const openai = new OpenAI({ apiKey: key, baseURL: base + '/v1', maxRetries: 0 });
const ollama = new Ollama({ host: base });
const usage = { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 };
const messages = [{ role: 'user', content: 'what is up' }];

const checks = {
  async 'openai streamed answer reassembles'() {
    await script({ match: { endpoint: 'chat' }, reply: {
      content: 'Hello there, friend', usage,
      tool_calls: [{ id: 'call_a', name: 'lookup', arguments: ['{"q":', '"x"}'] },
                   { id: 'call_b', name: 'add', arguments: '{"a":1,"b":2}' }] } });
    const stream = openai.chat.completions.stream({
      model: 'gpt-4o', messages, stream_options: { include_usage: true } });
    const pieces = [];
    stream.on('content', (delta) => pieces.push(delta));
    const done = await stream.finalChatCompletion();
    const msg = done.choices[0].message;
    assert.equal(msg.content, 'Hello there, friend');
    assert.deepEqual(pieces, ['Hello ', 'there, ', 'friend']);
    assert.deepEqual(msg.tool_calls.map((t) => [t.id, t.function.name, t.function.arguments]),
      [['call_a', 'lookup', '{"q":"x"}'], ['call_b', 'add', '{"a":1,"b":2}']]);
    assert.equal(done.choices[0].finish_reason, 'tool_calls');
    assert.deepEqual(done.usage, usage);
  },
  async 'openai raw stream iterates chunks'() {
    const stream = await openai.chat.completions.create({ model: 'm', messages, stream: true });
    let text = '';
    let finish = null;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    assert.equal(text, 'echo: what is up');
    assert.equal(finish, 'stop');
  },
  async 'openai whole answer reads'() {
    await script({ reply: { content: 'Whole answer', usage } });
    const res = await openai.chat.completions.create({ model: 'gpt-4o', messages });
    assert.equal(res.object, 'chat.completion');
    assert.equal(res.choices[0].message.content, 'Whole answer');
    assert.equal(res.choices[0].finish_reason, 'stop');
    assert.deepEqual(res.usage, usage);
  },
  async 'openai embeddings read (base64 by default, and floats)'() {
    await script({ match: { endpoint: 'embeddings' }, times: 1,
                   reply: { vectors: [[0.5, -0.25, 1], [0, 0.125, -1]] } });
    const scripted = await openai.embeddings.create({ model: 'e', input: ['a', 'b'] });
    assert.deepEqual(scripted.data.map((d) => [d.index, d.embedding]),
      [[0, [0.5, -0.25, 1]], [1, [0, 0.125, -1]]]);
    const asFloats = await openai.embeddings.create(
      { model: 'e', input: 'alpha beta', dimensions: 3, encoding_format: 'float' });
    const v = asFloats.data[0].embedding;
    assert.equal(v.length, 3);
    assert.ok(Math.abs(v.reduce((s, x) => s + x * x, 0) - 1) < 1e-4);
    const asBase64 = await openai.embeddings.create({ model: 'e', input: 'alpha beta', dimensions: 3 });
    asBase64.data[0].embedding.forEach((x, i) => assert.ok(Math.abs(x - v[i]) < 1e-6));
    assert.equal(asBase64.usage.prompt_tokens, 2);
  },
  async 'openai 401 is the client API error'() {
    const wrong = new OpenAI({ apiKey: 'sk-wrong', baseURL: base + '/v1', maxRetries: 0 });
    await assert.rejects(wrong.chat.completions.create({ model: 'm', messages }), (err) => {
      assert.ok(err instanceof OpenAI.APIError);
      assert.ok(err instanceof OpenAI.AuthenticationError);
      assert.equal(err.status, 401);
      assert.equal(err.error.message, 'Incorrect API key provided.');
      assert.equal(err.code, 'invalid_api_key');
      assert.match(err.message, /Incorrect API key provided\./);
      return true;
    });
  },
  async 'ollama chat pieces and final counts'() {
    await script({ match: { endpoint: 'ollama.chat' }, reply: {
      content: 'local model here', ollama: { prompt_eval_count: 4, eval_count: 3 } } });
    const parts = [];
    for await (const part of await ollama.chat({ model: 'llama3', messages, stream: true })) {
      parts.push(part);
    }
    const last = parts.at(-1);
    assert.equal(parts.map((p) => p.message.content).join(''), 'local model here');
    assert.deepEqual(parts.map((p) => p.done), [false, false, false, true]);
    assert.equal(last.done_reason, 'stop');
    assert.equal(last.prompt_eval_count, 4);
    assert.equal(last.eval_count, 3);
    assert.ok(last.total_duration > 0);
    const whole = await ollama.chat({ model: 'llama3', messages, stream: false });
    assert.equal(whole.message.content, 'local model here');
    assert.equal(whole.done, true);
  },
  async 'ollama think streams thinking'() {
    await script({ match: { endpoint: 'ollama.chat' }, reply: { reasoning: 'let me see', content: 'ok' } });
    let thinking = '';
    let content = '';
    for await (const part of await ollama.chat({ model: 'llama3', messages, think: true, stream: true })) {
      thinking += part.message.thinking ?? '';
      content += part.message.content;
    }
    assert.equal(thinking, 'let me see');
    assert.equal(content, 'ok');
  },
  async 'ollama generate, embed and pull progress'() {
    const gen = await ollama.generate({ model: 'llama3', prompt: 'say hi', stream: false });
    assert.equal(gen.response, 'echo: say hi');
    assert.ok(Array.isArray(gen.context));
    let streamed = '';
    for await (const part of await ollama.generate({ model: 'llama3', prompt: 'a b', stream: true })) {
      streamed += part.response;
    }
    assert.equal(streamed, 'echo: a b');
    const emb = await ollama.embed({ model: 'llama3', input: ['one', 'two words'] });
    assert.equal(emb.embeddings.length, 2);
    assert.equal(emb.embeddings[0].length, 8);
    const statuses = [];
    let sawProgress = false;
    for await (const p of await ollama.pull({ model: 'mistral', stream: true })) {
      statuses.push(p.status);
      if (p.digest) {
        sawProgress = true;
        assert.ok(p.total > 0 && p.completed <= p.total);
      }
    }
    assert.equal(statuses[0], 'pulling manifest');
    assert.equal(statuses.at(-1), 'success');
    assert.ok(sawProgress);
    const after = await ollama.embed({ model: 'mistral', input: 'x' });
    assert.equal(after.embeddings.length, 1);
  },
  async 'ollama missing model is a 404 response error'() {
    await assert.rejects(ollama.chat({ model: 'missing-model', messages }), (err) => {
      assert.equal(err.name, 'ResponseError');
      assert.equal(err.status_code, 404);
      assert.equal(err.error, 'model "missing-model" not found, try pulling it first');
      return true;
    });
  },
};

let passed = 0;
let failed = 0;
for (const [name, run] of Object.entries(checks)) {
  await reset();
  try {
    await run();
    passed += 1;
    console.log(`ok   ${name}`);
  } catch (err) {
    failed += 1;
    console.log(`FAIL ${name}\n${err?.stack ?? err}`);
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
