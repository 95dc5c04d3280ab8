// The stand-in speech vendor: the streaming synthesis task protocol over a
// WebSocket (run-task, continue-task, finish-task; task-started, binary audio
// frames, task-finished or task-failed) and the REST calls of transcription
// (submit, task query, transcription file), on one port.
//
//   node speech.mjs --port 0        prints "listening on PORT"
//
// Control:
//   GET    /_standin/requests   every message and REST call so far, in order
//   DELETE /_standin/requests   forgets them
//   POST   /_standin/mode       {"synthesis": "normal"|"close_after_started"|"fail"|"no_finish",
//                                "rest_status": 200, "frame_bytes": 0}
//   DELETE /_standin/mode       back to the defaults
// Each continue-task is answered by two binary frames: "A1:" and "A2:"
// followed by the text (padded with "." to frame_bytes when that is larger).
// The ws package comes from the directory SPEECH_NPM_DIR (default
// build/npm/speech), where scripts/install-deps.sh installs it.
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const npmDir = process.env.SPEECH_NPM_DIR || path.join(here, '..', '..', '..', 'build', 'npm', 'speech');
const require = createRequire(path.join(npmDir, 'package.json'));
const { WebSocketServer } = require('ws');

const defaults = () => ({ synthesis: 'normal', rest_status: 200, frame_bytes: 0 });
let mode = defaults();
let requests = [];
let tasks = 0;

function log(entry) {
  requests.push(entry);
}

function frame(prefix, text) {
  let s = prefix + text;
  if (s.length < mode.frame_bytes) s += '.'.repeat(mode.frame_bytes - s.length);
  return Buffer.from(s, 'utf8');
}

function event(name, taskID, error) {
  return JSON.stringify({
    header: { task_id: taskID, event: name, attributes: {}, error: error || {} },
    payload: {},
  });
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function reply(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

const server = http.createServer(async (req, res) => {
  const body = await readBody(req);
  const url = new URL(req.url, 'http://stand-in');
  if (url.pathname === '/_standin/requests') {
    if (req.method === 'DELETE') requests = [];
    return reply(res, 200, req.method === 'DELETE' ? { acknowledged: true } : requests);
  }
  if (url.pathname === '/_standin/mode') {
    mode = req.method === 'DELETE' ? defaults() : { ...defaults(), ...JSON.parse(body || '{}') };
    return reply(res, 200, mode);
  }
  log({ kind: 'rest', method: req.method, path: url.pathname, authorization: req.headers.authorization || '',
        async: req.headers['x-dashscope-async'] || '', body });
  if (mode.rest_status !== 200) {
    return reply(res, mode.rest_status, { code: 'InvalidApiKey', message: 'Invalid API-key provided.' });
  }
  const base = `http://${req.headers.host}`;
  if (req.method === 'POST' && url.pathname === '/api/v1/services/audio/asr/transcription') {
    tasks += 1;
    return reply(res, 200, { request_id: 'r' + tasks, output: { task_id: 'task-' + tasks, task_status: 'PENDING' } });
  }
  const task = url.pathname.match(/^\/api\/v1\/tasks\/([^/]+)$/);
  if (req.method === 'POST' && task) {
    const id = decodeURIComponent(task[1]);
    return reply(res, 200, {
      request_id: 'q-' + id,
      output: {
        task_id: id, task_status: 'SUCCEEDED',
        results: [{ code: '', message: '', file_url: 'https://files.test/a.wav',
                    transcription_url: `${base}/transcriptions/${encodeURIComponent(id)}.json`, subtask_status: 'SUCCEEDED' }],
        task_metrics: { TOTAL: 1, SUCCEEDED: 1, FAILED: 0 },
      },
      usage: { duration: 3 },
    });
  }
  const file = url.pathname.match(/^\/transcriptions\/([^/]+)\.json$/);
  if (req.method === 'GET' && file) {
    return reply(res, 200, {
      file_url: 'https://files.test/a.wav',
      properties: { audio_format: 'wav', channels: [0], original_sampling_rate: 16000, original_duration_in_milliseconds: 1200 },
      transcripts: [{ channel_id: 0, content_duration_in_milliseconds: 1100, text: 'hello world',
                      sentences: [{ begin_time: 0, end_time: 1100, text: 'hello world' }] }],
    });
  }
  reply(res, 404, { code: 'NotFound', message: 'no such path: ' + url.pathname });
});

const wss = new WebSocketServer({ server });
wss.on('connection', (ws, req) => {
  log({ kind: 'connect', path: req.url, authorization: req.headers.authorization || '',
        inspection: req.headers['x-dashscope-datainspection'] || '' });
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      log({ kind: 'binary', bytes: data.length });
      return;
    }
    let msg;
    try {
      msg = JSON.parse(data.toString('utf8'));
    } catch (e) {
      log({ kind: 'bad', text: data.toString('utf8') });
      return;
    }
    log({ kind: 'message', message: msg });
    const action = msg.header && msg.header.action;
    const id = msg.header && msg.header.task_id;
    if (action === 'run-task') {
      if (mode.synthesis === 'fail') {
        ws.send(event('task-failed', id, { error_code: 'InvalidParameter', error_message: 'bad voice' }));
        return;
      }
      ws.send(event('task-started', id));
      if (mode.synthesis === 'close_after_started') ws.close(1011, 'stand-in closes');
    } else if (action === 'continue-task') {
      const text = (msg.payload && msg.payload.input && msg.payload.input.text) || '';
      ws.send(frame('A1:', text));
      ws.send(frame('A2:', text));
    } else if (action === 'finish-task') {
      if (mode.synthesis !== 'no_finish') ws.send(event('task-finished', id));
    }
  });
  ws.on('ping', () => log({ kind: 'ping' }));
});

const portArg = process.argv.indexOf('--port');
const port = portArg >= 0 ? Number(process.argv[portArg + 1]) : 0;
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening on ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
