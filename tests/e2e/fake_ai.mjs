// An OpenAI-compatible service for the browser tests, in the test process: chat answers and
// model listings scripted by the test, every request recorded, and answers that wait until
// the test lets them go.
import http from 'node:http';

export async function startFakeAi() {
  const requests = [];
  let chatAnswers = [];
  let models = [];
  let held = null; // {release} while answers wait
  const waiting = new Set();

  function reply(response, status, body) {
    response.writeHead(status, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify(body));
  }

  const server = http.createServer((request, response) => {
    let body = '';
    request.setEncoding('utf8');
    request.on('data', (chunk) => {
      body += chunk;
    });
    request.on('end', async () => {
      let parsed = null;
      try {
        parsed = body ? JSON.parse(body) : null;
      } catch {
        parsed = null;
      }
      requests.push({ method: request.method, path: request.url, body: parsed });
      for (const wake of [...waiting]) {
        wake();
      }
      if (held) {
        await held.gate;
      }
      if (request.method === 'GET' && request.url.endsWith('/models')) {
        reply(response, 200, { data: models.map((id) => ({ id })) });
        return;
      }
      if (request.method === 'POST' && request.url.endsWith('/chat/completions')) {
        // The last scripted answer repeats.
        const content = chatAnswers.length > 1 ? chatAnswers.shift() : (chatAnswers[0] ?? 'ok');
        reply(response, 200, { choices: [{ message: { content } }] });
        return;
      }
      reply(response, 404, { error: { message: 'no such path' } });
    });
  });
  server.keepAliveTimeout = 1;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    // The chat answers to give, in order; the last one repeats.
    answer(...contents) {
      chatAnswers = contents;
    },
    listModels(ids) {
      models = ids;
    },
    // Holds every answer until the returned function is called.
    hold() {
      let release;
      const gate = new Promise((resolve) => {
        release = resolve;
      });
      held = { gate };
      return () => {
        held = null;
        release();
      };
    },
    // Resolves once `count` requests have arrived.
    async waitForRequests(count) {
      while (requests.length < count) {
        await new Promise((resolve) => {
          const wake = () => {
            waiting.delete(wake);
            resolve();
          };
          waiting.add(wake);
        });
      }
    },
    async stop() {
      held = null;
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
